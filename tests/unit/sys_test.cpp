// Whole writes and staged files against real descriptors and a real directory.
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

}  // namespace
