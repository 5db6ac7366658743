// Stopping the program with SIGINT or SIGTERM: what is in flight finishes, then the process ends
// by the signal, as a shell or a service manager expects.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "harness.hpp"

namespace {

// Reads until the peer closes or timeoutMs passes.
std::string readAll(int fd, int timeoutMs) {
    std::string out;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Waits until the server has a file open in dir (an upload's spool, named or not): it is reading
// that upload's body, not merely holding its connection in the listen queue.
bool receivingInto(const harness::Server& srv, const std::string& dir) {
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(srv.pid()) + "/fd", ec))
            if (std::filesystem::read_symlink(fd.path(), ec).string().rfind(dir + "/", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits until the server takes no new connections: the stop has begun.
bool refusesConnections(const harness::Server& srv) {
    for (int i = 0; i < 500; ++i) {
        int fd = harness::connectTo(srv.port());
        if (fd < 0) return true;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Stop, AFormInFlightIsStoredAndAnsweredThenTheSignalEndsTheProcess) {
    for (int signal : {SIGTERM, SIGINT}) {
        harness::Server srv;
        // A kept-alive connection between requests, and the form: five files of 300 KB.
        int idle = harness::connectTo(srv.port());
        ASSERT_TRUE(harness::sendAll(idle, "GET /paste?token=secret HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string body;
        for (int i = 0; i < 5; ++i)
            body += "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f" + std::to_string(i) +
                    ".bin\"\r\n\r\n" + std::string(300000, static_cast<char>('a' + i)) + "\r\n";
        body += "--b--\r\n";
        const std::string head =
            "POST /upload?token=secret HTTP/1.1\r\nHost: x\r\nContent-Type: "
            "multipart/form-data; boundary=b\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
        int form = harness::connectTo(srv.port());
        ASSERT_TRUE(harness::sendAll(form, head + body.substr(0, body.size() - 100)));
        // A signal before the server has taken the form's connection from the listen queue would
        // find nothing in flight to finish.
        ASSERT_TRUE(receivingInto(srv, srv.dir()));

        // The signal comes while the form is in flight; its end arrives after the stop has begun.
        ASSERT_EQ(::kill(srv.pid(), signal), 0);
        ASSERT_TRUE(refusesConnections(srv));
        ASSERT_TRUE(harness::sendAll(form, body.substr(body.size() - 100)));
        auto answer = harness::parse(readAll(form, 10000));
        EXPECT_EQ(answer.status, 303);
        EXPECT_EQ(answer.header("Connection"), "close");
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(harness::readFile(srv.dir() + "/f" + std::to_string(i) + ".bin"),
                      std::string(300000, static_cast<char>('a' + i)));
        // The process ends well before the requests in flight would have been given up: the
        // connection between requests, still open on this side, did not hold it.
        int status = srv.waitExit(5000);
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, signal);
        EXPECT_EQ(srv.errors(), "");
        EXPECT_EQ(harness::parse(readAll(idle, 1000)).status, 200);
        ::close(idle);
        ::close(form);
    }
}

TEST(Stop, ASecondSignalEndsTheProcessAtOnce) {
    harness::Server srv;
    int unfinished = harness::connectTo(srv.port());
    ASSERT_TRUE(
        harness::sendAll(unfinished, "POST /paste?token=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12"));
    ASSERT_EQ(::kill(srv.pid(), SIGINT), 0);
    ASSERT_TRUE(refusesConnections(srv));
    ::kill(srv.pid(), SIGINT);
    // Well before the requests in flight would have been given up.
    int status = srv.waitExit(5000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(readAll(unfinished, 1000), "");
    ::close(unfinished);
}

}  // namespace
