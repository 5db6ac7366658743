// Whole writes against real descriptors.
#include "sys/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "sys/fd.hpp"

namespace {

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

}  // namespace
