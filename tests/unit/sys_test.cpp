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
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "sys/dir.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "sys/random.hpp"
#include "sys/unnamed.hpp"

namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dropwell-sys-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string read(const std::string& name) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
    }

    std::string dir;
};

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
