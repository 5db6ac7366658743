// The connection driven in memory: raw request bytes in, answers out, with a small router.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "memory_connection.hpp"
#include "socket_conversation.hpp"

namespace {

namespace asio = boost::asio;

constexpr std::size_t bigSize = std::size_t{4} << 20;

// "/" answers at once without reading the body; "/read" reads the body in 3-byte pieces and
// answers with its length, or 400 if the read fails.
server::Router testRouter() {
    server::Router router;
    router.handle("/", [](http::Exchange& ex) -> asio::awaitable<void> {
        http::Response res;
        res.body = "ok";
        co_await ex.send(std::move(res));
    });
    router.handle("/read", [](http::Exchange& ex) -> asio::awaitable<void> {
        std::array<char, 3> buf;
        std::size_t total = 0;
        for (;;) {
            auto r = co_await ex.readBody(buf);
            if (r.error) {
                co_await ex.send(http::textError(400, "bad body"));
                co_return;
            }
            if (r.size == 0) break;
            total += r.size;
        }
        http::Response res;
        res.body = std::to_string(total);
        co_await ex.send(std::move(res));
    });
    // "/big" and "/file" answer a body of bigSize bytes, the one from memory, the other from a file.
    router.handle("/big", [](http::Exchange& ex) -> asio::awaitable<void> {
        http::Response res;
        res.body.assign(bigSize, 'b');
        co_await ex.send(std::move(res));
    });
    router.handle("/file", [](http::Exchange& ex) -> asio::awaitable<void> {
        static std::FILE* file = [] {
            std::FILE* f = std::tmpfile();
            const std::string content(bigSize, 'f');
            std::fwrite(content.data(), 1, content.size(), f);
            std::fflush(f);
            return f;
        }();
        // A named answer, awaited apart from the test of its outcome: GCC 12 frees a temporary
        // passed by value to a co_await twice.
        http::Response res;
        auto error = co_await ex.sendHeader(std::move(res), bigSize);
        if (error) co_return;
        co_await ex.sendFile(fileno(file), 0, bigSize);
    });
    return router;
}

// Feeds the bytes to a connection, pieceSize at a time (0: as much as is asked for), ends the
// input and returns everything it wrote.
std::string converse(const std::string& input, std::size_t pieceSize) {
    static const server::Router router = testRouter();
    auto result = server::converseInMemory(router, input, pieceSize);
    EXPECT_TRUE(result.ended && !result.error);
    return result.output;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

TEST(Connection, AnswersAndFate) {
    const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string body10 = "Content-Length: 10\r\n\r\n0123456789";
    struct Case {
        const char* name;
        std::string input;
        std::size_t answers;    // final answers ("HTTP/1.1 " lines other than the 100)
        std::size_t continues;  // "100 Continue" lines
        bool closes;            // the last answer says "Connection: close"
        const char* lastBody = nullptr;
    } cases[] = {
        {"nothing sent", "", 0, 0, false},
        {"one request, then the end of the stream", get, 1, 0, false, "ok"},
        {"pipelined requests", get + get + get, 3, 0, false},
        {"Expect answered once while the body is read in pieces",
         "POST /read HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n" + body10, 1, 1, false, "10"},
        {"an answer before the 100 closes, the rest is not read as a request",
         "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n" + body10 + get, 1, 0, true},
        {"a small unread body is drained", "POST / HTTP/1.1\r\nHost: a\r\n" + body10 + get, 2, 0, false},
        {"an unread body over the drain limit closes",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\nabc" + get, 1, 0, true},
        {"an unread chunked body closes",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + get, 1, 0, true},
        {"a chunked body read whole",
         "POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
             get,
         2, 0, false},
        {"malformed chunk framing fails the read and closes",
         "POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n" + get, 1, 0, true,
         "bad body\n"},
        {"a body cut short by the end of the stream", "POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n01",
         1, 0, true, "bad body\n"},
        {"HTTP/1.0 closes after its answer", "GET / HTTP/1.0\r\n\r\n" + get, 1, 0, true},
        {"a malformed request line is refused", "GET\r\n\r\n" + get, 1, 0, true, "400 Bad Request"},
    };
    for (const auto& c : cases)
        for (std::size_t pieceSize : {0, 1}) {
            std::string out = converse(c.input, pieceSize);
            EXPECT_EQ(count(out, "HTTP/1.1 ") - count(out, "HTTP/1.1 100 "), c.answers)
                << c.name << " in pieces of " << pieceSize << "\n"
                << out;
            EXPECT_EQ(count(out, "100 Continue\r\n"), c.continues) << c.name;
            if (c.answers == 0) continue;
            auto last = out.rfind("HTTP/1.1 ");
            auto end = out.find("\r\n\r\n", last);
            std::string header = out.substr(last, end - last);
            EXPECT_EQ(header.find("Connection: close") != std::string::npos, c.closes) << c.name << "\n" << header;
            if (c.lastBody) EXPECT_EQ(out.substr(end + 4), c.lastBody) << c.name;
        }
}

// A request the server must refuse before any handler sees it: framing it cannot read as sent, a
// target it cannot read, a missing or doubled Host. A body is framed by Content-Length or by chunked
// as its last transfer coding and only there; codings under chunked are not decoded (501).
// Elements that are not a single token (a coding with parameters, a space inside) count whole.
TEST(Connection, RequestsRefusedBeforeTheRouter) {
    const std::string post = "POST / HTTP/1.1\r\nHost: a\r\n";
    struct Case {
        std::string head;
        std::optional<unsigned> refusal;
    } cases[] = {
        {post + "Content-Length: 3\r\n", std::nullopt},
        {post + "Transfer-Encoding: chunked\r\n", std::nullopt},
        {post + "Transfer-Encoding: CHUNKED\r\n", std::nullopt},
        {post + "Transfer-Encoding: ,, chunked ,\t,\r\n", std::nullopt},
        {post + "Transfer-Encoding: gzip, chunked\r\n", 501},
        {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
        {post + "Transfer-Encoding: gzip;q=1 , chunked\r\n", 501},
        {post + "Transfer-Encoding: chunked;x=1, chunked\r\n", 501},
        {post + "Transfer-Encoding: x y,chunked\r\n", 501},
        {post + "Transfer-Encoding: gzip\r\n", 400},
        {post + "Transfer-Encoding: ,\r\n", 400},
        {post + "Transfer-Encoding: xchunked\r\n", 400},
        {post + "Transfer-Encoding: chunked;x=1\r\n", 400},
        {post + "Transfer-Encoding: chunked x\r\n", 400},
        {post + "Transfer-Encoding: chunked, gzip\r\n", 400},
        {post + "Transfer-Encoding: chunked, chunked\r\n", 400},
        {post + "Transfer-Encoding: gzip;q=1, chunked, chunked\r\n", 400},
        {post + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", 400},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", 400},
        {"GET /%zz HTTP/1.1\r\nHost: a\r\n", 400},
        {"GET / HTTP/1.1\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n", 400},
        {"GET / HTTP/1.0\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        server::connection::RequestParser parser;
        boost::beast::error_code ec;
        const std::string head = c.head + "\r\n";
        parser.put(asio::buffer(head), ec);
        ASSERT_TRUE(parser.is_header_done()) << c.head << ec.message();
        EXPECT_EQ(server::connection::completeRequest(parser), c.refusal) << c.head;
    }
}

// Over a real socket with short time-outs: a peer that keeps going is served however long it
// takes; one that stalls is given up on after the stall limit, in either direction.
TEST(Connection, TimeOutsBoundStallsNotTransfers) {
    using namespace std::chrono_literals;
    http::Timeouts t;
    t.header = 2s;
    t.bodyStall = 150ms;
    t.sendStall = 150ms;
    t.idle = 150ms;
    const std::string body(20, 'x');
    const std::string post = "POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\n";
    const std::string chunked = "POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunks = "a\r\n" + body.substr(10) + "\r\na\r\n" + body.substr(10) + "\r\n0\r\n\r\n";
    // About four bytes every 40 ms: the whole request takes several stall limits.
    server::PeerScript trickle;
    trickle.writePiece = 4;
    trickle.writePause = 40ms;
    server::PeerScript stall;
    stall.writeStopAfter = post.size() + 5;
    // A reader that takes 64 KiB every 5 ms, through socket buffers far smaller than the answer:
    // about a third of a second for it, several stall limits.
    server::PeerScript slowReader;
    slowReader.receiveBuffer = 262144;
    slowReader.readPiece = 65536;
    slowReader.readPause = 5ms;
    server::PeerScript stoppedReader = slowReader;
    stoppedReader.readStopAfter = 262144;
    stoppedReader.readStop = 1000ms;
    struct Case {
        const char* name;
        std::string input;
        server::PeerScript peer;
        std::string status;
        std::size_t body;  // the answer's body length, when it arrives whole
        bool whole;
    } cases[] = {
        {"a body that trickles is read whole", post + body, trickle, "200", 2, true},
        {"a chunked body that trickles is read whole", chunked + chunks, trickle, "200", 2, true},
        {"a body that stalls fails at the stall limit", post + body, stall, "400", 9, true},
        {"an answer from memory to a slow reader is sent whole", "GET /big HTTP/1.1\r\nHost: a\r\n\r\n", slowReader,
         "200", bigSize, true},
        {"a file to a slow reader is sent whole", "GET /file HTTP/1.1\r\nHost: a\r\n\r\n", slowReader, "200", bigSize,
         true},
        {"an answer to a reader that stops is cut off", "GET /big HTTP/1.1\r\nHost: a\r\n\r\n", stoppedReader, "200",
         bigSize, false},
        {"a file to a reader that stops is cut off", "GET /file HTTP/1.1\r\nHost: a\r\n\r\n", stoppedReader, "200",
         bigSize, false},
    };
    static const server::Router router = testRouter();
    for (const auto& c : cases) {
        auto r = server::converseOverSocket(router, c.input, c.peer, t);
        EXPECT_TRUE(r.ended && r.closed && !r.error) << c.name;
        EXPECT_EQ(r.output.substr(0, 12), "HTTP/1.1 " + c.status) << c.name << "\n" << r.output.substr(0, 200);
        auto end = r.output.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.name;
        const std::size_t got = r.output.size() - end - 4;
        if (c.whole)
            EXPECT_EQ(got, c.body) << c.name;
        else
            EXPECT_LT(got, c.body) << c.name;
    }
}

// A timer's signal whose handler does not restart system calls, as a fuzzer sets one, arrives
// every 100 µs: setting up the conversation's connection and the conversation itself still
// complete. The no-op handler stays installed afterwards, so that a signal still on its way
// cannot end the test program.
TEST(Connection, ASocketConversationOutlastsSignals) {
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(::sigaction(SIGALRM, &quiet, nullptr), 0);
    const itimerval every{{0, 100}, {0, 100}}, off{};
    static const server::Router router = testRouter();
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    int completed = 0;
    std::string failure;
    ::setitimer(ITIMER_REAL, &every, nullptr);
    for (int i = 0; i < 200 && failure.empty(); ++i) {
        try {
            auto r = server::converseOverSocket(router, request, {}, {});
            if (r.ended && !r.error && r.output.starts_with("HTTP/1.1 200"))
                ++completed;
            else
                failure = r.output.substr(0, 200);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    ::setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_EQ(completed, 200) << failure;
}

// A field value (a file name, say) can hold any byte: line breaks and NUL become spaces, so that
// no value can end the header early, add a field or start an answer of its own.
TEST(Connection, FieldValuesCannotBreakTheHeader) {
    const std::string cases[] = {
        "a\r\nSet-Cookie: x=1",
        "a\nSet-Cookie: x=1",
        "a\rSet-Cookie: x=1",
        std::string("a\0Set-Cookie: x=1", 18),
        "\r\n\r\nHTTP/1.1 200 OK\r\n\r\nhi",
        "\r\r\n\n\0",
    };
    for (const auto& value : cases) {
        http::Response res;
        res.set("X-Name", value);
        std::uint64_t length = 0;
        const std::string header = server::connection::formatHeader(res, &length, false, 11);
        EXPECT_EQ(header.find("\r\n\r\n"), header.size() - 4) << header;
        EXPECT_EQ(count(header, "\r\n"), 5u) << header;  // status, X-Name, Date, Content-Length, end
        EXPECT_EQ(count(header, "\n"), 5u) << header;
        EXPECT_EQ(count(header, "\r"), 5u) << header;
        EXPECT_EQ(header.find('\0'), std::string::npos) << header;
        std::string expected = value;
        for (char& c : expected)
            if (c == '\r' || c == '\n' || c == '\0') c = ' ';
        EXPECT_NE(header.find("\r\nX-Name: " + expected + "\r\n"), std::string::npos) << header;
    }
}

}  // namespace

// The header memory a request may use without drawing on the budget shared by all connections is
// what an ordinary browser's header needs; anything larger must come from the budget, so that many
// unfinished large headers cannot take more than it between them.
TEST(Connection, OnlyOrdinaryHeadersGoWithoutTheSharedBudget) {
    auto& budget = server::connection::sharedHeaderBudget();
    const std::size_t all = budget.left();
    ASSERT_TRUE(budget.take(all));
    // A browser's header: the usual fields and a cookie of 1,000 bytes, 1,800 bytes in all.
    const std::string browser =
        "GET / HTTP/1.1\r\nHost: 192.168.1.20:8088\r\nConnection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\n"
        "User-Agent: Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/126.0.0.0 Mobile Safari/537.36\r\n"
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
        "application/signed-exchange;v=b3;q=0.7\r\nAccept-Encoding: gzip, deflate\r\n"
        "Accept-Language: en-GB,en-US;q=0.9,en;q=0.8\r\nCookie: " +
        std::string(1000, 'c') + "\r\n\r\n";
    const std::string large = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(16 * 1024, 'p') + "\r\n\r\n";
    std::string ordinary, refused;
    for (std::size_t pieceSize : {0, 100}) {
        ordinary += converse(browser, pieceSize);
        refused += converse(large, pieceSize);
    }
    budget.give(all);
    EXPECT_EQ(count(ordinary, "HTTP/1.1 200 "), 2u) << ordinary;
    EXPECT_EQ(count(refused, "HTTP/1.1 431 "), 2u) << refused;
}

// The charge for a header is what it holds: about its own bytes, not its bytes twice over nor the
// read buffer's spare room. So a browser's header with its cookies (up to 8 KiB) is served while
// strangers' unfinished headers hold the whole shared budget, and a larger header fits a budget a
// little larger than itself and not one a little smaller.
TEST(Connection, AHeaderIsChargedWhatItHolds) {
    const std::size_t headerAllowance = http::HeaderLimits{}.allowance;
    auto& budget = server::connection::sharedHeaderBudget();
    const std::size_t all = budget.left();
    ASSERT_TRUE(budget.take(all));
    // A request whose header is `size` bytes in all, a cookie making up what the other fields leave.
    const auto header = [](std::size_t size) {
        std::string head =
            "GET / HTTP/1.1\r\nHost: 192.168.1.20:8088\r\nUser-Agent: Mozilla/5.0 (Linux; Android 14)\r\nCookie: ";
        return head + std::string(size - head.size() - 4, 'c') + "\r\n\r\n";
    };
    constexpr std::size_t big = std::size_t{64} * 1024;
    const struct Case {
        const char* name;
        std::string input;
        std::size_t left;  // what the budget has left while the request arrives
        const char* status;
    } cases[] = {
        {"a 2.6 KB cookie, the budget spent", header(2800), 0, "200"},
        {"an 8 KiB header, the budget spent", header(8192), 0, "200"},
        {"64 KiB, a little more than its size left", header(big), big - headerAllowance + big / 16, "200"},
        {"64 KiB, a little less than its size left", header(big), big - headerAllowance - big / 16, "431"},
    };
    for (const auto& c : cases) {
        for (std::size_t pieceSize : {0, 100, 3000}) {
            budget.give(c.left);
            const std::string out = converse(c.input, pieceSize);
            EXPECT_EQ(out.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.name << ", pieces " << pieceSize;
            EXPECT_EQ(budget.left(), c.left) << c.name;
            ASSERT_TRUE(budget.take(budget.left()));
        }
    }
    budget.give(all);
}

// Once its handler trusts a request (its token was right), its body may pause for the longer
// trusted stall, as a phone's upload does while its screen is locked; a body nobody trusts keeps
// the short stall, and so does one drained after the answer, trusted or not.
TEST(Connection, ATrustedBodyMayPauseLonger) {
    using namespace std::chrono_literals;
    http::Timeouts t;
    t.header = 2s;
    t.bodyStall = 150ms;
    t.trustedBodyStall = 1500ms;
    // "/read" as above; "/trusted" trusts the body first; "/trusted-unread" trusts it, then answers
    // without reading it.
    static const server::Router router = [] {
        server::Router r;
        auto readAll = [](http::Exchange& ex) -> asio::awaitable<void> {
            std::array<char, 3> buf;
            std::size_t total = 0;
            for (;;) {
                auto got = co_await ex.readBody(buf);
                if (got.error) {
                    co_await ex.send(http::textError(400, "bad body"));
                    co_return;
                }
                if (got.size == 0) break;
                total += got.size;
            }
            http::Response res;
            res.body = std::to_string(total);
            co_await ex.send(std::move(res));
        };
        r.handle("/read", readAll);
        r.handle("/trusted", [readAll](http::Exchange& ex) {
            ex.trustBody();
            return readAll(ex);
        });
        r.handle("/trusted-unread", [](http::Exchange& ex) -> asio::awaitable<void> {
            ex.trustBody();
            http::Response res;
            res.body = "ok";
            co_await ex.send(std::move(res));
        });
        return r;
    }();
    const auto post = [](const std::string& path) {
        return "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'x');
    };
    const std::string next = "GET /read HTTP/1.1\r\nHost: a\r\n\r\n";
    // The header and half the body, then a pause of half a second and the rest (with the next
    // request, where there is one); or nothing after the first half.
    const auto pause = [&](const std::string& path) {
        server::PeerScript peer;
        peer.writePiece = post(path).size() - 10;
        peer.writePause = 500ms;
        return peer;
    };
    server::PeerScript stop;
    stop.writeStopAfter = post("/trusted").size() - 10;
    const struct Case {
        const char* name;
        std::string input;
        server::PeerScript peer;
        std::vector<std::string> answers;  // each answer's status line and body
    } cases[] = {
        {"a trusted body that pauses is read whole", post("/trusted"), pause("/trusted"), {"200 OK|20"}},
        {"a body nobody trusts fails at the short stall",
         post("/read"),
         pause("/read"),
         {"400 Bad Request|bad body\n"}},
        {"a trusted body that stops fails at the trusted stall",
         post("/trusted"),
         stop,
         {"400 Bad Request|bad body\n"}},
        {"a trusted body left unread is drained within the short stall",
         post("/trusted-unread") + next,
         pause("/trusted-unread"),
         {"200 OK|ok"}},
        {"a drain that needs no pause goes on to the next request",
         post("/trusted-unread") + next,
         {},
         {"200 OK|ok", "200 OK|0"}},
    };
    for (const auto& c : cases) {
        auto r = server::converseOverSocket(router, c.input, c.peer, t);
        EXPECT_TRUE(r.ended && r.closed && !r.gaveUp && !r.error) << c.name;
        std::vector<std::string> answers;
        for (std::size_t at = 0; at < r.output.size();) {
            const auto end = r.output.find("\r\n\r\n", at);
            const auto lengthAt = r.output.find("Content-Length: ", at);
            if (end == std::string::npos || lengthAt == std::string::npos) break;
            const std::size_t length = std::stoul(r.output.substr(lengthAt + 16));
            answers.push_back(r.output.substr(at + 9, r.output.find("\r\n", at) - at - 9) + "|" +
                              r.output.substr(end + 4, length));
            at = end + 4 + length;
        }
        EXPECT_EQ(answers, c.answers) << c.name << "\n" << r.output;
    }
}
