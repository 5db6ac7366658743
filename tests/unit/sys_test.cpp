// The system-call layer against real descriptors and a real directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "sys/dir.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/file.hpp"
#include "sys/io.hpp"
#include "sys/random.hpp"
#include "sys/staged.hpp"
#include "sys/unnamed.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class TempDir : public fakes::TempDirTest {};

void ignoreSignal(int) {}

// A reader that interrupts the writer after every read makes writes into the pipe stop part-way
// (a short count) or before any byte (EINTR); the reader still gets every byte, in order.
TEST(WriteAll, ContinuesAcrossShortWritesAndInterruptions) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    sys::Fd in(fds[0]), out(fds[1]);
    ::fcntl(out.get(), F_SETPIPE_SZ, 4096);

    struct sigaction action {
    }, previous{};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: a blocked write returns early
    ::sigaction(SIGUSR1, &action, &previous);

    std::string data(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4093);
    std::string received;
    const pthread_t writer = ::pthread_self();
    std::thread reader([&] {
        char buf[1000];
        while (received.size() < data.size()) {
            ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
            if (received.size() < data.size()) ::pthread_kill(writer, SIGUSR1);
        }
    });
    std::error_code error = sys::writeAll(out.get(), data);
    out.reset();  // the reader sees the end, however much came
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";

    // A pipe nobody reads any more is an error, not a loop.
    ASSERT_EQ(::pipe(fds), 0);
    in.reset(fds[0]);
    out.reset(fds[1]);
    in.reset();
    struct sigaction ignore {
    }, pipeBefore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &pipeBefore);
    EXPECT_EQ(sys::writeAll(out.get(), "x"), std::errc::broken_pipe);
    ::sigaction(SIGPIPE, &pipeBefore, nullptr);
}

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
    sys::UnnamedFile missing = sys::UnnamedFile::create(dir + "/missing", 0644);
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(missing.lack(), sys::UnnamedLack::failed);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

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
    EXPECT_EQ(none.lack(), sys::UnnamedLack::noDescriptors);
}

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

using ReadEntries = TempDir;

// Every entry comes back once, whatever bytes its name holds, with its own type (a link as a link),
// also when the names take several reads of the buffer, and again when the same descriptor is
// read a second time.
TEST_F(ReadEntries, EveryNameAndTypeOnce) {
    std::map<std::string, sys::EntryType> want = {
        {"plain.txt", sys::EntryType::regular},
        {"new\nline", sys::EntryType::regular},
        {std::string("\xff\xfe bytes"), sys::EntryType::regular},
        {"%20 -dash", sys::EntryType::regular},
        {std::string(255, 'n'), sys::EntryType::regular},
        {"sub", sys::EntryType::directory},
        {"link-to-sub", sys::EntryType::symlink},
        {"fifo", sys::EntryType::other},
    };
    for (int i = 0; i < 400; ++i) want[std::string(120, 'a') + std::to_string(i)] = sys::EntryType::regular;
    for (const auto& [name, type] : want)
        if (type == sys::EntryType::regular) write(name, "");
    fs::create_directory(dir + "/sub");
    fs::create_directory_symlink("sub", dir + "/link-to-sub");
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

    sys::Fd fd = sys::openDirectory(dir.c_str());
    ASSERT_TRUE(fd.valid());
    for (int pass = 0; pass < 2; ++pass) {
        std::map<std::string, sys::EntryType> got;
        std::size_t calls = 0;
        auto error = sys::readEntries(fd.get(), sys::Types::resolved, [&](std::string_view name, sys::EntryType type) {
            ++calls;
            got.emplace(std::string(name), type);
        });
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(calls, want.size()) << "pass " << pass;
        EXPECT_TRUE(got == want) << "pass " << pass;
    }
}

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
        sys::OpenedFile reading = sys::openForReading(path);
        expectOutcome(reading.error, c.forReading, reading.fd.valid(), c.name);
        sys::OpenedFile regular = sys::openRegular(path);
        expectOutcome(regular.error, c.regular, regular.fd.valid(), c.name);
        if (c.regular == ok) EXPECT_EQ(regular.st.st_size, 4) << c.name;
        sys::Opened writing = sys::openRegularForWriting(path, 0640);
        expectOutcome(writing.error, c.forWriting, writing.fd.valid(), c.name);
    }
    // Opening for writing neither truncates nor follows the link to create its target.
    EXPECT_EQ(read("file"), "text");
    EXPECT_FALSE(fs::exists(dir + "/gone"));
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/missing").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);

    // Without a reader, a pipe is refused for writing at once rather than waited on.
    EXPECT_EQ(sys::openRegularForWriting(dir + "/fifo", 0640).error, std::errc::no_such_device_or_address);
}

// Exclusive creation fails with EEXIST for anything that has the name, a dangling symbolic link
// included, and never creates a link's target.
TEST_F(FileCalls, CreateExclusiveNeverTakesAName) {
    write("file", "old");
    fs::create_directory(dir + "/sub");
    fs::create_symlink("target", dir + "/dangling");
    sys::Fd at = sys::openDirectoryHandle(dir).fd;
    ASSERT_TRUE(at.valid());
    for (const char* name : {"file", "sub", "dangling"})
        EXPECT_EQ(sys::createExclusive(at.get(), name, 0644).error, std::errc::file_exists) << name;
    EXPECT_EQ(read("file"), "old");
    EXPECT_FALSE(fs::exists(dir + "/target"));

    sys::Opened made = sys::createExclusive(at.get(), "new", 0644);
    ASSERT_FALSE(made.error);
    EXPECT_FALSE(sys::writeAll(made.fd.get(), "new"));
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
    sys::Fd at = sys::openDirectoryHandle(dir).fd;
    struct Case {
        const char* name;
        mode_t bits;
    } cases[] = {{"old", 0604}, {"link", 0604}, {"sub", 0600}, {"missing", 0600}};
    for (const auto& c : cases) {
        sys::Opened fresh = sys::createExclusive(at.get(), "fresh", 0600);
        ASSERT_FALSE(fresh.error);
        ::fchmod(fresh.fd.get(), 0600);
        EXPECT_FALSE(sys::copyPermissions(at.get(), c.name, fresh.fd.get())) << c.name;
        struct stat st {};
        ::fstat(fresh.fd.get(), &st);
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

TEST(ErrnoText, LowerCaseFirstLetter) {
    EXPECT_EQ(sys::errnoText(EADDRINUSE), "address already in use");
    EXPECT_EQ(sys::errnoText(ENOENT), "no such file or directory");
}

TEST(RandomHex, LengthAndDigits) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{30}}) {
        std::string hex = sys::randomHex(n);
        EXPECT_EQ(hex.size(), 2 * n);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
    EXPECT_NE(sys::randomHex(16), sys::randomHex(16));
}

}  // namespace
