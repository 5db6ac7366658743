// Requests shaped to confuse the connection's framing: each must be answered once, as framed,
// and nothing that follows a refused request may run as a request of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

// The statuses of every answer in a stream of answers, in order.
std::vector<int> statuses(const std::string& raw) {
    std::vector<int> out;
    for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1))
        out.push_back(std::atoi(raw.c_str() + at + 9));
    return out;
}

const std::string pasteGet = "GET /paste?token=secret HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string pasteGetLast = "GET /paste?token=secret HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::string pastePost(const std::string& fields) {
    return "POST /paste?token=secret HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

TEST(Hostile, FramingIsReadAsSentAndNothingMoreRuns) {
    harness::Server srv;
    const std::string kept = "kept";
    harness::writeFile(srv.dir() + "/paste.txt", kept);
    const std::string endless(100000, 'a');
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int> answers;  // the statuses, in order; the server then closes
        std::string paste;         // paste.txt afterwards
    } cases[] = {
        {"coding other than chunked", pastePost("Transfer-Encoding: gzip\r\n") + pasteGet, {400}, kept},
        {"chunked not last",
         pastePost("Transfer-Encoding: chunked, identity\r\n") + "0\r\n\r\n" + pasteGet,
         {400},
         kept},
        {"chunked look-alike", pastePost("Transfer-Encoding: xchunked\r\n") + pasteGet, {400}, kept},
        {"identity beside a length",
         pastePost("Transfer-Encoding: identity\r\nContent-Length: 3\r\n") + "new" + pasteGet,
         {400},
         kept},
        {"coding under chunked",
         pastePost("Transfer-Encoding: gzip, chunked\r\n") + "3\r\nnew\r\n0\r\n\r\n" + pasteGet,
         {501},
         kept},
        {"two Host fields", "GET /paste?token=secret HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + pasteGet, {400}, kept},
        {"answer before 100 Continue",
         "POST /paste HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 40\r\n\r\n" + pasteGet,
         {403},
         kept},
        {"empty line after a body", pastePost("Content-Length: 3\r\n") + "new\r\n" + pasteGetLast, {303, 200}, "new"},
        {"endless chunk extension", pastePost("Transfer-Encoding: chunked\r\n") + "3;" + endless, {400}, kept},
        {"endless chunk size",
         pastePost("Transfer-Encoding: chunked\r\n") + std::string(100000, '0') + "3\r\nnew\r\n",
         {400},
         kept},
        {"endless trailer",
         pastePost("Transfer-Encoding: chunked\r\n") + "3\r\nnew\r\n0\r\nX: " + endless,
         {400},
         kept},
        // Declared longer than allowed: refused at once, without a 100 Continue and before the body.
        {"paste declared too large", pastePost("Content-Length: 2000000\r\n") + pasteGet, {413}, kept},
        {"paste declared too large, expecting 100",
         pastePost("Expect: 100-continue\r\nContent-Length: 2000000\r\n") + pasteGet,
         {413},
         kept},
        {"upload declared too large",
         "POST /upload?token=secret HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
         "Content-Length: 209715200\r\n\r\n" +
             pasteGet,
         {400},
         kept},
        {"upload declared too large, expecting 100",
         "POST /upload?token=secret HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
         "Expect: 100-continue\r\nContent-Length: 209715200\r\n\r\n" +
             pasteGet,
         {400},
         kept},
        {"chunked in HTTP/1.0",
         "POST /paste?token=secret HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nnew\r\n0\r\n\r\n" +
             pasteGet,
         {400},
         kept},
    };
    for (const auto& c : cases) {
        harness::writeFile(srv.dir() + "/paste.txt", kept);
        std::string raw = harness::exchange(srv.port(), c.bytes);
        EXPECT_EQ(statuses(raw), c.answers) << c.name << "\n" << raw.substr(0, 400);
        // The last answer says that the server closes after it.
        auto last = raw.rfind("HTTP/1.1 ");
        if (last != std::string::npos)
            EXPECT_EQ(harness::parse(raw.substr(last)).header("Connection"), "close") << c.name;
        EXPECT_EQ(harness::readFile(srv.dir() + "/paste.txt"), c.paste) << c.name;
    }
}

// A client that pipelines many requests gets them served, but not ahead of everyone else: a
// request on another connection of the same event loop is answered while the pipeline runs.
TEST(Hostile, APipelineDoesNotHoldItsLoop) {
    harness::Server srv;
    // Connections are handed to the loops in turn, one loop per processor the server may use (it
    // has this test's affinity mask): after `loops` more connections, the last shares the first
    // one's loop.
    cpu_set_t mask;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    const int loops = std::max(1, CPU_COUNT(&mask));
    int pipelined = harness::connectTo(srv.port());
    std::vector<int> others;
    for (int i = 0; i < loops; ++i) others.push_back(harness::connectTo(srv.port()));
    const int neighbour = others.back();

    // A body longer than the first read makes the server read a large piece at once, so the whole
    // pipeline is buffered.
    constexpr int count = 1000;
    std::string pipeline =
        "POST /paste?token=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x');
    for (int i = 0; i < count; ++i) pipeline += "HEAD /qr.png?token=secret HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(pipelined, pipeline.data(), pipeline.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pipeline.size()));
    // Once the pipeline is being served, the neighbour sends its request.
    std::string fromPipeline, fromNeighbour;
    char buf[65536];
    while (fromPipeline.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(pipelined, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        fromPipeline.append(buf, static_cast<std::size_t>(n));
    }
    const std::string probe = "GET /paste?token=secret HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(neighbour, probe.data(), probe.size(), MSG_NOSIGNAL), static_cast<ssize_t>(probe.size()));

    // Read both, the pipeline's answers as they come, until the neighbour's answer is complete.
    bool neighbourDone = false;
    while (!neighbourDone) {
        pollfd fds[2] = {{pipelined, POLLIN, 0}, {neighbour, POLLIN, 0}};
        ASSERT_GT(::poll(fds, 2, 10000), 0) << "no answer";
        if (fds[1].revents) {
            ssize_t n = ::recv(neighbour, buf, sizeof buf, 0);
            if (n <= 0)
                neighbourDone = true;
            else
                fromNeighbour.append(buf, static_cast<std::size_t>(n));
        }
        if (fds[0].revents && !neighbourDone) {
            ssize_t n = ::recv(pipelined, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            fromPipeline.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Whatever the pipeline's answers had reached by then is waiting in the socket now.
    for (;;) {
        ssize_t n = ::recv(pipelined, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        fromPipeline.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(statuses(fromNeighbour), std::vector<int>{200});
    EXPECT_LT(statuses(fromPipeline).size(), std::size_t{count} + 1);
    ::close(pipelined);
    for (int fd : others) ::close(fd);
}

}  // namespace
