// The file openers and path calls against real files, directories, links and pipes.
#include "sys/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class TempDir : public fakes::TempDirTest {};

using FileCalls = TempDir;

// What each opener makes of each kind of thing at its path: a regular file is opened, anything
// else refused with nothing left open, a named pipe without a peer never blocks, a symbolic link
// is followed for reading and refused for writing, and a missing file is created only for writing.
TEST_F(FileCalls, OpenersTakeRegularFilesOnly) {
    write("file", "text");
    fs::create_directory(dir + "/sub");
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    fs::create_symlink("file", dir + "/link");
    fs::create_symlink("gone", dir + "/dangling");
    constexpr auto ok = std::errc{};
    constexpr auto refused = std::errc::invalid_argument;
    constexpr auto missing = std::errc::no_such_file_or_directory;
    constexpr auto aLink = std::errc::too_many_symbolic_link_levels;
    struct Case {
        const char* name;
        std::errc forReading, regular, forWriting;
    } cases[] = {
        {"file", ok, ok, ok},
        {"sub", ok, refused, std::errc::is_a_directory},
        // The pipe's reading end is open by then (from openForReading), so writing opens and is refused.
        {"fifo", ok, refused, refused},
        {"link", ok, ok, aLink},
        {"dangling", missing, missing, aLink},
        {"missing", missing, missing, ok},
    };
    auto expectOutcome = [](std::error_code got, std::errc want, bool open, const char* name) {
        if (want == ok)
            EXPECT_FALSE(got) << name << ": " << got.message();
        else
            EXPECT_EQ(got, want) << name << ": " << got.message();
        EXPECT_EQ(open, want == ok) << name;
    };
    for (const auto& c : cases) {
        const std::string path = dir + "/" + c.name;
        auto reading = sys::openForReading(path);
        expectOutcome(reading.error(), c.forReading, reading && reading->fd.valid(), c.name);
        auto regular = sys::openRegular(path);
        expectOutcome(regular.error(), c.regular, regular && regular->fd.valid(), c.name);
        if (c.regular == ok && regular) EXPECT_EQ(regular->st.st_size, 4) << c.name;
        auto writing = sys::openRegularForWriting(path, 0640);
        expectOutcome(writing.error(), c.forWriting, writing && writing->valid(), c.name);
    }
    // Opening for writing neither truncates nor follows the link to create its target.
    EXPECT_EQ(read("file"), "text");
    EXPECT_FALSE(fs::exists(dir + "/gone"));
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/missing").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);

    // Without a reader, a pipe is refused for writing at once rather than waited on.
    EXPECT_EQ(sys::openRegularForWriting(dir + "/fifo", 0640).error(), std::errc::no_such_device_or_address);
}

// Exclusive creation fails with EEXIST for anything that has the name, a dangling symbolic link
// included, and never creates a link's target.
TEST_F(FileCalls, CreateExclusiveNeverTakesAName) {
    write("file", "old");
    fs::create_directory(dir + "/sub");
    fs::create_symlink("target", dir + "/dangling");
    auto handle = sys::openDirectoryHandle(dir);
    sys::Fd at = handle ? std::move(*handle) : sys::Fd{};
    ASSERT_TRUE(at.valid());
    for (const char* name : {"file", "sub", "dangling"})
        EXPECT_EQ(sys::createExclusive(at.get(), name, 0644).error(), std::errc::file_exists) << name;
    EXPECT_EQ(read("file"), "old");
    EXPECT_FALSE(fs::exists(dir + "/target"));

    auto made = sys::createExclusive(at.get(), "new", 0644);
    ASSERT_FALSE(made.error());
    EXPECT_FALSE(sys::writeAll(made->get(), "new"));
    EXPECT_FALSE(sys::renameWithin(at.get(), "new", "file"));
    EXPECT_EQ(read("file"), "new");
    EXPECT_FALSE(sys::removeFile(at.get(), "file"));
    EXPECT_FALSE(fs::exists(dir + "/file"));
    EXPECT_EQ(sys::removeFile(at.get(), "file"), std::errc::no_such_file_or_directory);
}

// A file taking another's place gets its permission bits only from a regular file of that name,
// through a symbolic link too; in place, the target keeps its identity and bits and holds exactly
// the source's bytes, also when it was longer.
TEST_F(FileCalls, PermissionsAndContentsCarryOver) {
    write("old", "a long old text");
    ::chmod((dir + "/old").c_str(), 0604);
    fs::create_symlink("old", dir + "/link");
    fs::create_directory(dir + "/sub");
    auto handle = sys::openDirectoryHandle(dir);
    sys::Fd at = handle ? std::move(*handle) : sys::Fd{};
    struct Case {
        const char* name;
        mode_t bits;
    } cases[] = {{"old", 0604}, {"link", 0604}, {"sub", 0600}, {"missing", 0600}};
    for (const auto& c : cases) {
        auto fresh = sys::createExclusive(at.get(), "fresh", 0600);
        ASSERT_FALSE(fresh.error());
        ::fchmod(fresh->get(), 0600);
        EXPECT_FALSE(sys::copyPermissions(at.get(), c.name, fresh->get())) << c.name;
        struct stat st {};
        ::fstat(fresh->get(), &st);
        EXPECT_EQ(st.st_mode & 07777, c.bits) << c.name;
        sys::removeFile(at.get(), "fresh");
    }

    write("new", "short");
    struct stat before {
    }, after{};
    ::stat((dir + "/old").c_str(), &before);
    sys::Fd target(::open((dir + "/old").c_str(), O_WRONLY));
    sys::Fd source(::open((dir + "/new").c_str(), O_RDONLY));
    EXPECT_FALSE(sys::replaceContents(target.get(), source.get()));
    EXPECT_EQ(read("old"), "short");
    ::stat((dir + "/old").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
}

// A symbolic link to a directory is a directory when followed, and something else when not.
TEST_F(FileCalls, PathKinds) {
    write("file", "");
    fs::create_directory(dir + "/sub");
    fs::create_directory_symlink("sub", dir + "/link");
    struct Case {
        const char* name;
        sys::PathKind followed, notFollowed;
    } cases[] = {
        {"file", sys::PathKind::other, sys::PathKind::other},
        {"sub", sys::PathKind::directory, sys::PathKind::directory},
        {"link", sys::PathKind::directory, sys::PathKind::other},
        {"missing", sys::PathKind::none, sys::PathKind::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sys::pathKind(dir + "/" + c.name, sys::Links::followed), c.followed) << c.name;
        EXPECT_EQ(sys::pathKind(dir + "/" + c.name, sys::Links::notFollowed), c.notFollowed) << c.name;
    }
    EXPECT_FALSE(sys::makeDirectory(dir + "/made", 0755));
    EXPECT_EQ(sys::pathKind(dir + "/made", sys::Links::followed), sys::PathKind::directory);
    EXPECT_EQ(sys::makeDirectory(dir + "/made", 0755), std::errc::file_exists);
    EXPECT_EQ(sys::makeDirectory(dir + "/none/made", 0755), std::errc::no_such_file_or_directory);
}

// Every missing parent is made; a directory already there, or a link to one, is success; what is
// in the way is named as it was spelt, whether it is the path itself or one of its parents.
TEST_F(FileCalls, MakeDirectoriesMakesTheParentsAndNamesWhatIsInTheWay) {
    write("file", "");
    fs::create_directory(dir + "/sub");
    fs::create_directory_symlink("sub", dir + "/link");
    struct Case {
        std::string path;
        std::error_code error;
        std::string failed;  // the path after dir, for an error
    } cases[] = {
        {"/sub", {}, ""},
        {"/link", {}, ""},
        {"/a//b/./c/", {}, ""},
        {"/link/d/e", {}, ""},
        {"/file", std::make_error_code(std::errc::not_a_directory), "/file"},
        {"/file/x/y", std::make_error_code(std::errc::not_a_directory), "/file"},
        {"/sub//file/x", std::make_error_code(std::errc::not_a_directory), "/sub//file"},
    };
    write("sub/file", "");
    for (const auto& c : cases) {
        std::string_view failed = "(untouched)";
        const std::string path = dir + c.path;
        EXPECT_EQ(sys::makeDirectories(path, 0700, failed), c.error) << c.path;
        if (c.error) {
            EXPECT_EQ(failed, dir + c.failed) << c.path;
        } else {
            EXPECT_EQ(sys::pathKind(path, sys::Links::followed), sys::PathKind::directory) << c.path;
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
