// Unnamed files against a real directory: linked under a name only when it is free, failures told apart.
#include "sys/unnamed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class TempDir : public fakes::TempDirTest {};

using Unnamed = TempDir;

// Whatever already has the name, linking the unnamed file there fails with EEXIST and changes
// nothing: a file keeps its content, and no symbolic link is followed to create or fill its target.
TEST_F(Unnamed, ATakenNameIsNeverReplacedNorFollowed) {
    fs::create_directory(dir + "/sub");
    write("file", "old");
    write("sub/linked", "old");
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"file", [] {}, [&] { EXPECT_EQ(read("file"), "old"); }},
        {"dir", [&] { fs::create_directory(dir + "/dir"); }, [&] { EXPECT_TRUE(fs::is_empty(dir + "/dir")); }},
        {"to-file", [&] { fs::create_symlink("sub/linked", dir + "/to-file"); },
         [&] { EXPECT_EQ(read("sub/linked"), "old"); }},
        {"dangling", [&] { fs::create_symlink("sub/missing", dir + "/dangling"); },
         [&] { EXPECT_FALSE(fs::exists(dir + "/sub/missing")); }},
        {"to-dir", [&] { fs::create_directory_symlink("sub", dir + "/to-dir"); },
         [&] { EXPECT_EQ(fs::symlink_status(dir + "/to-dir").type(), fs::file_type::symlink); }},
    };
    sys::Fd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirFd.valid());
    sys::UnnamedFile file = sys::UnnamedFile::createAt(dirFd.get(), 0644);
    ASSERT_TRUE(file.valid()) << file.error().message();
    ASSERT_FALSE(sys::writeAll(file.fd(), "new"));

    for (const auto& c : cases) {
        c.make();
        EXPECT_EQ(file.link(dirFd.get(), c.name), std::errc::file_exists) << c.name;
        c.check();
    }
    EXPECT_EQ(read("sub/linked"), "old");

    // Still open after the refusals, it takes a free name, content whole.
    EXPECT_FALSE(file.link(dirFd.get(), "free"));
    EXPECT_EQ(read("free"), "new");
}

// A failed creation says why, so callers can choose their fallback.
TEST_F(Unnamed, FailuresAreClassified) {
    using sys::UnnamedFailure;
    sys::UnnamedFile missing = sys::UnnamedFile::create(dir + "/missing", 0644);
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    // Any other failure is of none of the kinds.
    for (auto kind : {UnnamedFailure::unsupported, UnnamedFailure::noDescriptors, UnnamedFailure::refused})
        EXPECT_NE(missing.error(), kind) << make_error_condition(kind).message();

    // With the descriptor limit at the next free descriptor, creation runs out of descriptors.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(next);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(next);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sys::UnnamedFile none = sys::UnnamedFile::create(dir, 0644);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.error(), UnnamedFailure::noDescriptors);
}

}  // namespace
