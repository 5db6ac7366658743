// The routes as registered, each behind the token check: which answer each gets with no, a wrong
// and the right token, with and without "Expect: 100-continue", whether a body byte is read or a
// 100 sent first, and which requests the guess limiter counts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "auth/guessing.hpp"
#include "memory_exchange.hpp"
#include "server/router.hpp"
#include "server/target.hpp"
#include "temp_dir.hpp"
#include "web/endpoints.hpp"
#include "web/page.hpp"

namespace {

// A client's address, IPv4 as the server keeps it (mapped into IPv6).
const http::PeerAddress client{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 9};

// One failure allowed, none refilled while the test runs: a second failure penalises the address.
auth::GuessLimiter::Limits oneFailure() {
    auth::GuessLimiter::Limits limits;
    limits.allowance = 1;
    limits.refill = std::chrono::hours(1);
    return limits;
}

// Whether the limiter counted a failure for the client: one more failure, made here, penalises the
// address only if the request's own was counted.
bool failureCounted(auth::GuessLimiter& guesses) {
    const auto now = http::Clock::now();
    guesses.checked(client, false, false, now);
    return guesses.penalised(client, now);
}

class Routes : public fakes::TempDirTest {
protected:
    void SetUp() override {
        fakes::TempDirTest::SetUp();
        settings.dir = dir;
        settings.token = "secret";
        settings.listen = "127.0.0.1:8088";
        settings.maxUpload = 1 << 20;
        std::string where;
        auto loaded = web::Page::load(where);
        ASSERT_TRUE(loaded) << where;
        page = std::move(*loaded);
        write("x", "stored");
    }

    web::Settings settings;
    std::unique_ptr<web::Page> page;
};

TEST_F(Routes, TheTokenCheckComesBeforeAnyBodyByte) {
    const std::string form =
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nhello\r\n--b--\r\n";
    struct Route {
        const char* method;
        const char* path;
        const char* contentType;
        std::string body;
        unsigned status;   // with the right token
        bool reads;        // with the right token: the endpoint reads the body
        bool tus = false;  // sent as a resumable upload's creation with its first bytes
    } routes[] = {
        {"GET", "/", "text/plain", "hello", 200, false},
        {"GET", "/qr.png", "text/plain", "hello", 200, false},
        {"POST", "/upload", "multipart/form-data; boundary=b", form, 303, true},
        {"POST", "/paste", "text/plain", "hello", 303, true},
        {"GET", "/files/x", "text/plain", "hello", 200, false},
        // The files route reached through an escaped prefix: checked like the others, then nothing.
        {"GET", "/%66iles/x", "text/plain", "hello", 404, false},
        {"POST", "/resumable/", "application/offset+octet-stream", "hello", 201, true, true},
    };
    enum class Token { none, wrong, right };
    for (const auto& route : routes) {
        for (Token token : {Token::none, Token::wrong, Token::right}) {
            for (bool expect : {false, true}) {
                const char* query = token == Token::none ? "" : token == Token::wrong ? "?token=nope" : "?token=secret";
                const std::string target = std::string(route.path) + query;
                SCOPED_TRACE(std::string(route.method) + " " + target + (expect ? " expecting 100" : ""));

                auth::GuessLimiter guesses(oneFailure());
                server::Router router;
                web::registerRoutes(router, settings, *page, &guesses);
                http::Request req;
                req.method = route.method;
                req.target = target;
                ASSERT_EQ(server::parseTarget(req.method, req.target, req), std::error_code{});
                req.headers = http::HeaderFields{{"Content-Type", route.contentType}};
                if (expect) req.headers.add("Expect", "100-continue");
                if (route.tus) {
                    req.headers.add("Tus-Resumable", "1.0.0");
                    req.headers.add("Upload-Length", std::to_string(route.body.size()));
                }
                req.source = client;
                server::Router::Decision decision = router.decide(req);
                fakes::MemoryExchange ex(std::move(req));
                ex.requestBody = route.body;
                boost::asio::io_context ctx;
                boost::asio::co_spawn(ctx, router.serve(ex, std::move(decision)), boost::asio::detached);
                ctx.run();

                const bool right = token == Token::right;
                EXPECT_EQ(ex.status, right ? route.status : 403u);
                EXPECT_EQ(ex.closing, !right);  // a refusal ends its connection
                EXPECT_EQ(ex.trusted, right);
                EXPECT_EQ(ex.bodyRead(), right && route.reads ? route.body.size() : 0u);
                EXPECT_EQ(ex.continued, right && route.reads && expect);
                EXPECT_EQ(failureCounted(guesses), token == Token::wrong);
            }
        }
    }
}

// While a network guesses, its addresses that are neither penalised nor trusted wait for its
// turns: a request without a token is refused without taking one, so that it cannot keep a device
// with the token from its turn, and a device that showed the token before takes none.
TEST_F(Routes, OnlyARequestWithATokenTakesAGuessingNetworksTurn) {
    auth::GuessLimiter::Limits limits;
    limits.netAllowance4 = 1;
    limits.netWaiting = 1;  // a turn now, and one waiting a minute
    limits.netSpacing = std::chrono::minutes(1);
    auth::GuessLimiter guesses(limits);
    server::Router router;
    web::registerRoutes(router, settings, *page, &guesses);
    auto status = [&](const std::string& target, unsigned char host) {
        http::Request req;
        req.method = "GET";
        req.target = target;
        EXPECT_EQ(server::parseTarget(req.method, req.target, req), std::error_code{});
        req.source = client;
        req.source[15] = host;
        server::Router::Decision decision = router.decide(req);
        fakes::MemoryExchange ex(std::move(req));
        boost::asio::io_context ctx;
        boost::asio::co_spawn(ctx, router.serve(ex, std::move(decision)), boost::asio::detached);
        ctx.run();
        return ex.status;
    };
    EXPECT_EQ(status("/?token=secret", 1), 200u);  // a device known before the guessing
    EXPECT_EQ(status("/?token=guess1", 2), 403u);
    EXPECT_EQ(status("/?token=guess2", 2), 403u);  // the network is hot
    EXPECT_EQ(status("/?token=secret", 3), 200u);  // the turn now
    EXPECT_EQ(status("/", 4), 403u);
    // The next turn is still free: the request without a token took none.
    auto peer = client;
    peer[15] = 5;
    const auto now = http::Clock::now();
    const auto turn = guesses.reserveNetworkTurn(peer, now);
    ASSERT_TRUE(turn);
    EXPECT_LT(*turn, now + limits.netSpacing);
    EXPECT_EQ(status("/?token=secret", 1), 200u);
    EXPECT_EQ(status("/?token=secret", 3), 200u);  // trusted now
}

}  // namespace
