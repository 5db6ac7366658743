// The HTTP layer against the running program: routing, persistent connections, limits, deadlines.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <thread>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;

// Reads whatever arrives until the peer closes or the time runs out; nothing if it stays silent.
struct ReadResult {
    std::string data;
    bool closed = false;
};
ReadResult readUntilClose(int fd, std::chrono::milliseconds limit) {
    ReadResult r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return r;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        r.data.append(buf, static_cast<std::size_t>(n));
    }
}

void sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

TEST(Http, EveryRouteRefusesAMissingToken) {
    harness::Server s;
    for (const char* path : {"/", "/favicon.ico", "/qr.png", "/upload", "/paste", "/files/", "/files/x"}) {
        auto r = s.request("GET", path);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, "forbidden\n") << path;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << path;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
        EXPECT_TRUE(r.header("Date")) << path;
    }
}

TEST(Http, RouterAnswersWithoutTokenTest) {
    harness::Server s;
    auto r = s.request("GET", "/files?token=abc");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "/files/?token=abc");
    EXPECT_EQ(r.body, "<a href=\"/files/?token=abc\">Moved Permanently</a>.\n\n");

    r = s.request("POST", "//upload?token=abc", {}, "ignored");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "/upload?token=abc");
    EXPECT_FALSE(r.header("Content-Type"));

    r = harness::parse(harness::exchange(s.port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 500));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), "0");
    auto raw = harness::exchange(s.port(), "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 2000);
    EXPECT_EQ(harness::parse(raw).status, 400);
}

TEST(Http, PersistentConnectionsAndHttp10) {
    harness::Server s;
    int fd = harness::connectTo(s.port());
    ASSERT_GE(fd, 0);
    // Two pipelined requests on one connection are answered in order, and it stays open.
    sendAll(fd,
            "GET /paste?token=secret HTTP/1.1\r\nHost: x\r\n\r\nGET /qr.png?token=secret HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = readUntilClose(fd, 500ms);
    EXPECT_FALSE(r.closed);
    EXPECT_EQ(r.data.find("HTTP/1.1 200"), 0u);
    EXPECT_NE(r.data.find("Content-Type: image/png"), std::string::npos);
    ::close(fd);

    // HTTP/1.0 without keep-alive is closed after its answer; with keep-alive it stays.
    auto raw = harness::exchange(s.port(), "GET / HTTP/1.0\r\n\r\n", 2000);
    EXPECT_EQ(harness::parse(raw).status, 403);
    EXPECT_EQ(harness::parse(raw).header("Connection"), "close");
    fd = harness::connectTo(s.port());
    sendAll(fd, "GET /?token=secret HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    r = readUntilClose(fd, 500ms);
    EXPECT_FALSE(r.closed);
    EXPECT_EQ(harness::parse(r.data).header("Connection"), "keep-alive");
    ::close(fd);
}

// A client without the right token keeps no connection: its 403 says "Connection: close", the
// server closes after it, and nothing it sent behind the refused request is answered.
TEST(Http, ARefusalClosesItsConnection) {
    harness::Server s;
    const std::string next = "GET /paste?token=secret HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string cases[] = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /paste?token=wrong HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "POST /paste HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
        "POST /paste HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    };
    for (const auto& c : cases) {
        int fd = harness::connectTo(s.port());
        sendAll(fd, c + next + next);
        auto r = readUntilClose(fd, 5s);
        EXPECT_TRUE(r.closed) << c;
        EXPECT_EQ(r.data.find("HTTP/1."), 0u) << c;
        EXPECT_EQ(harness::parse(r.data).status, 403) << c;
        EXPECT_EQ(harness::parse(r.data).header("Connection"), "close") << c;
        EXPECT_EQ(r.data.find("HTTP/1.", 1), std::string::npos) << c << r.data;
        ::close(fd);
    }
}

TEST(Http, MalformedAndOversizedRequestsAreRefusedAndClosed) {
    harness::Server s;
    struct Case {
        std::string request;
        std::string answer;
    } cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        int fd = harness::connectTo(s.port());
        sendAll(fd, c.request);
        auto r = readUntilClose(fd, 5s);
        EXPECT_TRUE(r.closed) << c.answer;
        EXPECT_EQ(r.data.substr(0, c.answer.size()), c.answer);
        ::close(fd);
    }
    // A header block just under the limit is read whole.
    auto r = s.request("GET", "/", {{"X-Big", std::string(1000000, 'a')}});
    EXPECT_EQ(r.status, 403);
}

TEST(Http, SilentConnectionsAreClosedAndDoNotDelayOthers) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    harness::Server s;
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        int fd = harness::connectTo(s.port());
        if (fd < 0) break;
        idle.push_back(fd);
    }
    ASSERT_EQ(idle.size(), 1000u);
    auto r = s.request("GET", "/", {{"X-Token", "secret"}});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 403);

    // Every silent connection is closed, without an answer, once its 15 s have passed.
    std::this_thread::sleep_for(15500ms);
    int closedSilently = 0;
    for (int fd : idle) {
        auto res = readUntilClose(fd, 3s);
        if (res.closed && res.data.empty()) ++closedSilently;
        ::close(fd);
    }
    EXPECT_EQ(closedSilently, 1000);
}

TEST(Http, IdleKeptAliveConnectionIsClosedAfterItsLimit) {
    harness::Server s;
    int fd = harness::connectTo(s.port());
    const std::string paste = "GET /paste?token=secret HTTP/1.1\r\nHost: x\r\n\r\n";
    sendAll(fd, paste);
    auto first = readUntilClose(fd, 1s);
    EXPECT_EQ(first.data.find("HTTP/1.1 200"), 0u);
    // Still open well past the read limit (the idle limit applies now)...
    auto r = readUntilClose(fd, 20s);
    EXPECT_FALSE(r.closed);
    // ...and a request sent then is served.
    sendAll(fd, paste);
    r = readUntilClose(fd, 1s);
    EXPECT_EQ(r.data.find("HTTP/1.1 200"), 0u);
    // Then, after 60 s of silence, it is closed.
    r = readUntilClose(fd, 63s);
    EXPECT_TRUE(r.closed);
    ::close(fd);
}

}  // namespace

namespace {

// With its descriptors used up, the server logs the dated accept error with a doubling wait and
// keeps serving once descriptors are free again.
TEST(Http, AcceptFailuresAreRetried) {
#ifdef DROPWELL_SANITIZED
    // With no descriptor left, UndefinedBehaviorSanitizer cannot read the process's memory map
    // to check a type, and reports every such check as a fault.
    GTEST_SKIP() << "the sanitizers need file descriptors of their own";
#endif
    auto dir = harness::tempDir();
    const int port = harness::freePort();
    std::vector<int> held;
    harness::Response after;
    std::thread client([&] {
        for (int i = 0; i < 200 && harness::connectTo(port) < 0; ++i) std::this_thread::sleep_for(10ms);
        for (int i = 0; i < 40; ++i)
            if (int fd = harness::connectTo(port); fd >= 0) held.push_back(fd);
        std::this_thread::sleep_for(300ms);
        for (int fd : held) ::close(fd);
        std::this_thread::sleep_for(1200ms);
        after = harness::parse(harness::exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    });
    auto r =
        harness::run({"-listen", "127.0.0.1:" + std::to_string(port), "-dir", dir, "-token", "t"}, {}, "", 3500, 24);
    client.join();
    EXPECT_EQ(after.status, 403) << r.err;
    auto at = r.err.find("http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port) +
                         ": accept4: too many open files; retrying in 5ms\n");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(at, 20u) << "a date and time stamp comes first: " << r.err;
    EXPECT_NE(r.err.find("; retrying in 10ms\n"), std::string::npos) << r.err;
}

// Opens `count` connections, sends a request on each and holds them all open until each is
// answered, so that they spread over the event loops; then closes them.
void answeredAtOnce(int port, int count) {
    std::vector<int> clients;
    for (int i = 0; i < count; ++i) {
        int fd = harness::connectTo(port);
        ASSERT_GE(fd, 0);
        sendAll(fd, "GET /qr.png?token=secret HTTP/1.1\r\nHost: x\r\n\r\n");
        clients.push_back(fd);
    }
    char buf[256];
    for (int fd : clients) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
        EXPECT_EQ(std::string_view(buf, 12), "HTTP/1.1 200");
    }
    for (int fd : clients) ::close(fd);
}

// Every event loop's own descriptors are made at start-up: connections that come and go on many
// loops leave the server holding what it held before, so that a loop meeting its first connection
// when no descriptor is left has nothing to make (it once ended the process then).
TEST(Http, EventLoopsHoldTheirDescriptorsFromStartUp) {
    harness::Server s;
    const int atStart = harness::fixedDescriptors();
    ASSERT_NO_FATAL_FAILURE(answeredAtOnce(s.port(), 200));
    int now = harness::openDescriptors(s.pid());
    for (int i = 0; i < 200 && now > atStart; ++i) {
        std::this_thread::sleep_for(10ms);
        now = harness::openDescriptors(s.pid());
    }
    EXPECT_EQ(now, atStart);
}

// Where the kernel refuses exclusive wake-ups (before Linux 4.5), the first loop accepts and
// deals connections to the others: many at once are all answered, and a signal still stops it.
TEST(Http, WithoutExclusiveWakeUpsConnectionsAreDealtAndServed) {
    ::setenv("LD_PRELOAD", DROPWELL_NO_EXCLUSIVE_SHIM, 1);
    // The shim comes before the sanitizers' runtime in the list of libraries.
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    harness::Server s;
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("ASAN_OPTIONS");
    ASSERT_NO_FATAL_FAILURE(answeredAtOnce(s.port(), 50));
    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    const int status = s.waitExit(5000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(s.errors(), "");
}

// The server runs one event loop per processor it may use (taskset, CPUAffinity=), not per
// processor of the machine: under one processor it has one thread fewer than under two.
TEST(Http, EventLoopsFollowTheAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &before)) cpus.push_back(c);
    if (cpus.size() < 2) GTEST_SKIP() << "this test runs on one processor";
    auto threadsUnder = [&](std::size_t n) {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &mask);
        // The server inherits the mask of the thread that starts it.
        ::sched_setaffinity(0, sizeof mask, &mask);
        harness::Server s;
        ::sched_setaffinity(0, sizeof before, &before);
        std::error_code ec;
        auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(s.pid()) + "/task", ec);
        return ec ? -1 : static_cast<int>(std::distance(tasks, std::filesystem::directory_iterator()));
    };
    const int one = threadsUnder(1), two = threadsUnder(2);
    EXPECT_GT(one, 0);
    EXPECT_EQ(one + 1, two);
}

}  // namespace

namespace {

// A download takes as long as the reader needs: one that keeps reading, however slowly, gets the
// whole file even past a minute, while one that stops reading is cut off once sending has made
// no progress for 60 s.
TEST(Http, ASlowReaderIsServedWholeAndAStoppedOneIsCutOff) {
    harness::Server s;
    const std::size_t size = 46u << 20;
    {
        std::string chunk(1u << 20, 'x');
        std::FILE* f = std::fopen((s.dir() + "/big.bin").c_str(), "wb");
        for (std::size_t i = 0; i < size / chunk.size(); ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
        std::fclose(f);
    }
    const std::string request = "GET /files/big.bin?token=secret HTTP/1.1\r\nHost: x\r\n\r\n";
    int slow = harness::connectTo(s.port());
    int stopped = harness::connectTo(s.port());
    sendAll(slow, request);
    sendAll(stopped, request);
    // The slow reader takes about 700 KiB a second, however its turns are scheduled, so the whole
    // file takes over a minute; the other reads nothing meanwhile.
    constexpr double rate = 700.0 * 1024;  // bytes a second
    std::size_t received = 0;
    char buf[64 * 1024];
    bool ended = false;
    const auto started = std::chrono::steady_clock::now();
    while (!ended && received < size && std::chrono::steady_clock::now() < started + 150s) {
        std::this_thread::sleep_for(50ms);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        while (!ended && received < rate * elapsed) {
            const std::size_t want = std::min(sizeof buf, static_cast<std::size_t>(rate * elapsed) - received + 1);
            ssize_t n = ::recv(slow, buf, want, MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) break;
            if (n <= 0) ended = true;
            if (n > 0) received += static_cast<std::size_t>(n);
        }
    }
    EXPECT_GT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_GE(received, size) << "the slow reader gets the whole file";
    // By now the stopped reader has been cut off: what was sent before ends early.
    auto rest = readUntilClose(stopped, 5s);
    EXPECT_TRUE(rest.closed);
    EXPECT_LT(rest.data.size(), size);
    ::close(slow);
    ::close(stopped);
}

}  // namespace
