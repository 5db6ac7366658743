// The router's decisions: the handler chosen, or its own redirect or refusal.
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/target.hpp"

namespace {

// Sets up a router with five patterns and turns each decision into a short string that a table can
// state. A pattern ending in a slash also takes the paths below it, the others only their own
// path, and "/" takes what is left. Paths with doubled slashes or dot segments get a 301 to the
// tidied form.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"/", "/qr.png", "/upload", "/paste", "/files/"})
            router.handle(p, [](http::Exchange&) -> boost::asio::awaitable<void> { co_return; });
    }

    // The pattern chosen, or the router's own answer as "status location".
    std::string decide(const std::string& method, const std::string& target) {
        http::Request r;
        r.method = method;
        r.target = target;
        // Even "*" and a CONNECT authority must parse; refusing them is the router's decision.
        EXPECT_TRUE(http::parseTarget(method, target, r));
        auto d = router.decide(r);
        if (d.handler) {
            for (const char* p : {"/", "/qr.png", "/upload", "/paste", "/files/"}) {
                http::Request probe;
                probe.method = "GET";
                probe.target = probe.path = p;
                // All the handlers do the same nothing, so the pattern is found by identity: each
                // pattern is sent as a GET path and the handler chosen for it compared.
                if (router.decide(probe).handler == d.handler) return p;
            }
        }
        std::string location;
        for (const auto& [k, v] : d.answer.headers)
            if (k == "Location") location = " " + v;
        return std::to_string(d.answer.status) + location + (d.close ? " close" : "");
    }

    http::Router router;
};

TEST_F(RouterTest, ChoosesHandlersAndRedirects) {
    // Dot segments are resolved and the result encoded again, so /a%20b/../c d becomes /c%20d, and
    // the query is carried over.
    struct Case {
        const char* method;
        const char* target;
        const char* expected;
    } cases[] = {
        {"GET", "/", "/"},
        {"GET", "/qr.png", "/qr.png"},
        {"POST", "/upload?token=t", "/upload"},
        {"GET", "/files/", "/files/"},
        {"GET", "/files/a/b", "/files/"},
        {"GET", "/upload/", "/"},
        {"GET", "/paste/x", "/"},
        {"GET", "/qr.png/", "/"},
        {"GET", "/index.html", "/"},
        {"GET", "/files-x", "/"},
        {"GET", "/favicon.ico", "/"},
        {"GET", "/files?token=t", "301 /files/?token=t"},
        {"GET", "/files", "301 /files/"},
        {"POST", "//upload?token=t", "301 /upload?token=t"},
        {"GET", "/x/../upload?a=1", "301 /upload?a=1"},
        {"GET", "/a/./b", "301 /a/b"},
        {"GET", "/a%20b/../c d", "301 /c%20d"},
        {"GET", "/%C3%A9/..//", "301 /"},
        {"OPTIONS", "*", "200"},
        {"GET", "*", "400 close"},
        {"CONNECT", "example.com:443", "404"},
        {"CONNECT", "/files/x", "/files/"},
    };
    for (const auto& c : cases) EXPECT_EQ(decide(c.method, c.target), c.expected) << c.method << " " << c.target;
}

}  // namespace
