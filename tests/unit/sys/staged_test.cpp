// Staged files against a real directory.
#include "sys/staged.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "sys/unnamed.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class TempDir : public fakes::TempDirTest {};

using Staged = TempDir;

// Whichever way a temporary name is moved to its final one (the exclusive rename, link and
// unlink, or a claim renamed over), a taken name is refused and kept as it was, nothing is
// followed, and a free name gets the whole content with no temporary left. A paste's replace
// takes over the name; a staged file given up leaves nothing.
TEST_F(Staged, NamedWithoutEverReplacing) {
    fs::create_directory(dir + "/sub");
    write("sub/linked", "old");
    sys::Fd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirFd.valid());
    const struct {
        bool unnamed;
        sys::MoveWay way;
    } cases[] = {{true, sys::MoveWay::exclusiveRename},
                 {false, sys::MoveWay::exclusiveRename},
                 {false, sys::MoveWay::linkThenUnlink},
                 {false, sys::MoveWay::claimThenRename}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(round);
        sys::UnnamedFile::setUnavailable(!c.unnamed);
        sys::setMoveWay(c.way);
        const std::string n = std::to_string(round++);
        write("file" + n, "old");
        fs::create_symlink("sub/linked", dir + "/link" + n);
        fs::create_symlink("sub/missing" + n, dir + "/dangling" + n);
        {
            sys::StagedFile file = sys::StagedFile::create(dirFd.get(), 0644);
            ASSERT_TRUE(file.valid()) << file.error().message();
            ASSERT_FALSE(sys::writeAll(file.fd(), "new"));
            for (const std::string& taken : {"file" + n, "link" + n, "dangling" + n, std::string("sub")})
                EXPECT_EQ(file.publish(taken), std::errc::file_exists) << taken;
            EXPECT_FALSE(file.publish("free" + n));
        }
        {
            sys::StagedFile text = sys::StagedFile::create(dirFd.get(), 0644);
            ASSERT_FALSE(sys::writeAll(text.fd(), "replaced"));
            EXPECT_FALSE(text.replace("file" + n));
            sys::StagedFile abandoned = sys::StagedFile::create(dirFd.get(), 0644);
            ASSERT_FALSE(sys::writeAll(abandoned.fd(), "never named"));
        }
        EXPECT_EQ(read("free" + n), "new");
        EXPECT_EQ(read("file" + n), "replaced");
        EXPECT_EQ(read("sub/linked"), "old");
        EXPECT_FALSE(fs::exists(dir + "/sub/missing" + n));
        for (const auto& e : entries()) EXPECT_FALSE(sys::isStagingName(e)) << e;
    }
    sys::UnnamedFile::setUnavailable(false);
    sys::setMoveWay(sys::MoveWay::exclusiveRename);
}

// Start-up removes what a killed process left (a file, a symbolic link), and nothing a live process
// holds: neither a staged file of this process nor a temporary another process holds open under
// its lock. The live staged file is named as it should be afterwards.
TEST_F(Staged, LeftoversAreRemovedAndLiveTemporariesKept) {
    sys::Fd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    sys::Fd readable(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirFd.valid() && readable.valid());
    write(".dropwell-tmp-00000000000000aa", "left by a killed process");
    ::symlink("/etc/passwd", (dir + "/.dropwell-tmp-00000000000000bb").c_str());
    write(".dropwell-tmp-00000000000000cc", "another process's upload");
    sys::Fd held(::open((dir + "/.dropwell-tmp-00000000000000cc").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

    sys::UnnamedFile::setUnavailable(true);
    sys::StagedFile named = sys::StagedFile::create(dirFd.get(), 0644);
    sys::UnnamedFile::setUnavailable(false);
    ASSERT_TRUE(named.valid()) << named.error().message();
    ASSERT_FALSE(sys::writeAll(named.fd(), "named"));
    const std::vector<std::string> live = entries();
    ASSERT_EQ(live.size(), 4u);

    EXPECT_EQ(sys::removeStagingLeftovers(readable.get()), 2);
    EXPECT_EQ(entries(), (std::vector<std::string>{".dropwell-tmp-00000000000000cc", live[3]}));
    EXPECT_FALSE(named.publish("named.txt"));
    EXPECT_EQ(read("named.txt"), "named");
    EXPECT_EQ(read(".dropwell-tmp-00000000000000cc"), "another process's upload");

    // Once its holder lets go, a temporary is a leftover like any other.
    held.reset();
    EXPECT_EQ(sys::removeStagingLeftovers(readable.get()), 1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"named.txt"}));
}

// A replaced name's old file, kept as a second link and, as where the file system has no hard
// links, as a copy: put back only while the name still leads to the replacement; where nothing was
// there, putting back removes the replacement; once the replacement stands, nothing is left of the
// old. No temporary is left either way.
TEST_F(Staged, KeptFilesArePutBack) {
    sys::Fd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirFd.valid());
    struct Replaced {
        sys::KeptFile kept;
        struct stat st;
    };
    // Replaces "text" with a new text, keeping the old file.
    auto replace = [&](const std::string& text) {
        std::error_code error;
        sys::KeptFile kept = sys::KeptFile::keep(dirFd.get(), "text", error);
        EXPECT_FALSE(error) << error.message();
        sys::StagedFile file = sys::StagedFile::create(dirFd.get(), 0644);
        EXPECT_FALSE(sys::writeAll(file.fd(), text));
        struct stat st {};
        ::fstat(file.fd(), &st);
        EXPECT_FALSE(file.replace("text"));
        return Replaced{std::move(kept), st};
    };
    for (bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "copies");
        sys::KeptFile::setLinksUnavailable(!links);
        write("text", "old");
        ::chmod((dir + "/text").c_str(), 0600);
        {
            Replaced r = replace("new");
            EXPECT_EQ(read("text"), "new");
            EXPECT_FALSE(r.kept.putBack("text", r.st));
        }
        EXPECT_EQ(read("text"), "old");
        EXPECT_EQ(fs::status(dir + "/text").permissions(), fs::perms::owner_read | fs::perms::owner_write);
        {
            Replaced r = replace("stands");
            Replaced other = replace("another's");
            EXPECT_EQ(r.kept.putBack("text", r.st), std::errc::file_exists);
        }
        EXPECT_EQ(read("text"), "another's");
        fs::remove(dir + "/text");
        {
            Replaced r = replace("first");
            EXPECT_FALSE(r.kept.putBack("text", r.st));
        }
        EXPECT_TRUE(entries().empty());
    }
    sys::KeptFile::setLinksUnavailable(false);
}

}  // namespace
