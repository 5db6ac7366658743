// What keeps the token inside the page: stored files answered in a sandbox, no answer passing
// its address on, token pages kept out of caches, and guessing slowed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

TEST(Exposure, AnswersCarryTheFieldsThatKeepTheTokenIn) {
    harness::Server srv;
    harness::writeFile(srv.dir() + "/page.html", "<script>document.title = 'ran'</script>");
    harness::writeFile(srv.dir() + "/markup", "<!DOCTYPE html><script>1</script>");
    ::mkdir((srv.dir() + "/site").c_str(), 0755);
    harness::writeFile(srv.dir() + "/site/index.html", "<h1>site</h1>");
    const std::string t = "token=secret";
    struct Case {
        std::string target;
        int status;
        bool sandboxed;  // Content-Security-Policy: sandbox and X-Content-Type-Options: nosniff
        bool notStored;  // Cache-Control: no-store
        std::optional<std::string> type;
    } cases[] = {
        {"/?" + t, 200, false, true, "text/html; charset=utf-8"},
        {"/paste?" + t, 200, false, true, "text/plain; charset=utf-8"},
        {"/qr.png?" + t, 200, false, false, "image/png"},
        {"/files/page.html?" + t, 200, true, false, "text/html; charset=utf-8"},
        {"/files/markup?" + t, 200, true, false, "text/html; charset=utf-8"},
        {"/files/?" + t, 200, true, true, "text/html; charset=utf-8"},
        {"/files/site/?" + t, 200, true, false, "text/html; charset=utf-8"},
        {"/files/site?" + t, 301, true, false, std::nullopt},
        {"/files/site/index.html?" + t, 301, true, false, std::nullopt},
        {"/files/missing?" + t, 404, true, false, "text/plain; charset=utf-8"},
        {"/files/%66iles?" + t, 404, true, false, "text/plain; charset=utf-8"},
        {"/files?" + t, 301, false, false, "text/html; charset=utf-8"},
        {"/files/page.html", 403, false, false, "text/plain; charset=utf-8"},
        {"/favicon.ico", 403, false, false, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto r = srv.request("GET", c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << c.target;
        EXPECT_EQ(r.header("Content-Security-Policy"),
                  c.sandboxed ? std::optional<std::string>("sandbox") : std::nullopt)
            << c.target;
        if (c.sandboxed) EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
        EXPECT_EQ(r.header("Cache-Control"), c.notStored ? std::optional<std::string>("no-store") : std::nullopt)
            << c.target;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
        // A field the answer sets itself is not sent twice.
        EXPECT_EQ(r.raw.find("nosniff"), r.raw.rfind("nosniff")) << c.target;
    }
    // A POST is answered with the redirect home, which passes nothing on either.
    auto posted = srv.request("POST", "/paste?" + t, {}, "text");
    EXPECT_EQ(posted.status, 303);
    EXPECT_EQ(posted.header("Referrer-Policy"), "no-referrer");
}

// Sends a GET from a loopback address and gives the connection, its answer still to come.
int ask(const harness::Server& srv, const char* from, const std::string& target) {
    int fd = harness::connectTo(srv.port(), from);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (fd >= 0) EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    return fd;
}

// The status of the answer on fd, read to its end (0: none within timeoutMs); closes fd.
int answer(int fd, int timeoutMs) {
    std::string raw;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return harness::parse(raw).status;
}

bool answered(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// A client that keeps guessing gets its guesses checked one at a time, one a second, and only a
// few may wait: beyond them even the right token is refused unchecked. Nobody else is slowed.
TEST(Guessing, AnAddressThatKeepsGuessingIsCheckedOneAtATime) {
    harness::Server srv;
    const char* guesser = "127.0.0.2";
    // The free allowance, and the failure that spends it.
    for (int i = 0; i < 11; ++i) EXPECT_EQ(answer(ask(srv, guesser, "/?token=guess" + std::to_string(i)), 5000), 403);
    // Nine guesses at once: eight wait for their turn, the ninth is refused.
    std::vector<int> waiting;
    for (int i = 0; i < 9; ++i) waiting.push_back(ask(srv, guesser, "/paste?token=more" + std::to_string(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(answer(ask(srv, guesser, "/?token=secret"), 5000), 403);
    // Requests without a token guess nothing: refused at once.
    EXPECT_EQ(answer(ask(srv, guesser, "/favicon.ico"), 5000), 403);
    // Another address with the right token is served while the guesses still wait.
    EXPECT_EQ(answer(ask(srv, "127.0.0.3", "/?token=secret"), 5000), 200);
    int pending = 0;
    for (int fd : waiting) pending += answered(fd) ? 0 : 1;
    EXPECT_GE(pending, 5);
    // Every guess gets the same refusal in the end.
    for (int fd : waiting) EXPECT_EQ(answer(fd, 15000), 403);
    // The right token, once its turn comes, is served and lifts the penalty.
    EXPECT_EQ(answer(ask(srv, guesser, "/?token=secret"), 5000), 200);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(answer(ask(srv, guesser, "/?token=again"), 5000), 403);
}

// Runs fn on a thread of its own in a network namespace of its own, with lo up and the given
// IPv6 addresses on it: what the thread starts (servers, client threads) is in the namespace too,
// while the rest of the test process stays outside. Gives why it could not, or nothing.
std::optional<std::string> inNetworkNamespace(const std::vector<std::string>& addresses,
                                              const std::function<void()>& fn) {
    std::optional<std::string> why;
    std::thread thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        std::vector<std::string> commands{"ip link set lo up"};
        for (const auto& a : addresses) commands.push_back("ip -6 addr add " + a + "/64 dev lo nodad");
        for (const auto& c : commands)
            if (std::system((c + " 2>/dev/null").c_str()) != 0) {
                why = c + " failed";
                return;
            }
        fn();
    });
    thread.join();
    return why;
}

// A connection from one IPv6 address to another, both on lo; -1 on failure.
int connect6(const std::string& from, const std::string& to, int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{}, remote{};
    local.sin6_family = remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, from.c_str(), &local.sin6_addr);
    ::inet_pton(AF_INET6, to.c_str(), &remote.sin6_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A device guessing from one address of a home network's /64, from many connections at once,
// costs its neighbours nothing: a phone beside it with the right token is served at once, every
// time, while the guesser's requests wait their turn or are refused unchecked.
TEST(Guessing, AGuesserDoesNotShutOutItsIPv6Neighbours) {
    const std::string net = "fd00:db8:1:1::", server = net + "10", guesser = net + "20", phone = net + "30";
    std::vector<int> statuses;
    std::vector<long> waitedMs;
    long guesses = 0;
    auto why = inNetworkNamespace({server, guesser, phone}, [&] {
        harness::Server srv({}, "secret", "[::]");
        std::atomic<bool> stop{false};
        std::atomic<long> sent{0};
        std::vector<std::thread> guessers;
        for (int t = 0; t < 12; ++t)
            guessers.emplace_back([&, t] {
                for (int i = 0; i < 2000 && !stop; ++i) {
                    int fd = connect6(guesser, server, srv.port());
                    if (fd < 0) continue;
                    const std::string req = "GET /paste?token=guess" + std::to_string(t) + "-" + std::to_string(i) +
                                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
                    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
                    answer(fd, 12000);
                    ++sent;
                }
            });
        // Past the guesser's free allowance, with its queue of checks full.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (int i = 0; i < 10; ++i) {
            const auto start = std::chrono::steady_clock::now();
            int fd = connect6(phone, server, srv.port());
            const std::string req = "GET /paste?token=secret HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
            if (fd >= 0) ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            statuses.push_back(fd >= 0 ? answer(fd, 5000) : 0);
            waitedMs.push_back(static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count()));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        stop = true;
        for (auto& g : guessers) g.join();
        guesses = sent;
    });
    if (why) GTEST_SKIP() << *why;
    EXPECT_GT(guesses, 20);
    EXPECT_EQ(statuses, std::vector<int>(10, 200));
    for (long ms : waitedMs) EXPECT_LT(ms, 1000);
}

}  // namespace
