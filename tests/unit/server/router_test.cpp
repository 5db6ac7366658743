// The router's decisions: the handler chosen, or its own redirect or refusal.
#include "server/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "server/target.hpp"

namespace {

// Drives a server::Router holding four exact patterns and one subtree, "/files/", with requests
// parsed by server::parseTarget. decide turns the router's decision into a string the tables can
// compare: the pattern whose handler was chosen, or the status, location and closing of the
// router's own answer. The second test calls the router directly, because it needs the request
// afterwards to read its subpath.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The same list stands in decide: a pattern added only here would have its handler chosen
        // but not recognised, and would show as a status.
        for (const char* p : {"/", "/qr.png", "/upload", "/paste", "/files/"})
            router.handle(p, [](http::Exchange&) -> boost::asio::awaitable<void> { co_return; });
    }

    // The pattern chosen, or the router's own answer as "status location".
    std::string decide(const std::string& method, const std::string& target) {
        http::Request r;
        r.method = method;
        r.target = target;
        // The router is given a parsed request, so the target has to parse before decide is
        // called.
        EXPECT_EQ(server::parseTarget(method, target, r), std::error_code{});
        auto d = router.decide(r);
        if (d.handler) {
            for (const char* p : {"/", "/qr.png", "/upload", "/paste", "/files/"}) {
                http::Request probe;
                probe.method = "GET";
                // The probe skips parseTarget and sets the path itself; each pattern, asked for
                // literally, leads to its own handler, which is compared with the one chosen.
                probe.target = probe.path = p;
                if (router.decide(probe).handler == d.handler) return p;
            }
        }
        std::string location;
        for (const auto& [k, v] : d.answer.headers)
            if (k == "Location") location = " " + v;
        // For example, "/files?token=t" gives "301 /files/?token=t", and GET "*" gives "400
        // close".
        return std::to_string(d.answer.status) + location + (d.close ? " close" : "");
    }

    server::Router router;
};

TEST_F(RouterTest, ChoosesHandlersAndRedirects) {
    // Paths that fit no other pattern fall to "/": "/files-x" is not below "/files/", and
    // "/upload/" is not the exact "/upload". Redirects keep the query and escape the cleaned path,
    // so "/a%20b/../c d" leads to "/c%20d".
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

// What a handler is given below its route's prefix: rooted under a subtree, nothing after an exact
// path, and nothing at all when the prefix arrived escaped.
TEST_F(RouterTest, HandsTheHandlerThePathBelowItsPrefix) {
    struct Case {
        const char* method;
        const char* target;
        // An optional, because an empty subpath and none at all are different results: "/upload"
        // gives "", "/%66iles/x" gives nullopt though a handler is still found.
        std::optional<std::string_view> subpath;
    } cases[] = {
        {"GET", "/files/a/b", "/a/b"},           {"GET", "/files/", "/"},        {"GET", "/files/a%20b", "/a b"},
        {"GET", "/files/%66iles/x", "/files/x"},  // the route's own prefix spelled literally
        {"GET", "/%66iles/x", std::nullopt},      // the prefix itself escaped
        {"GET", "/%66iles/", std::nullopt},      {"GET", "/upload?token=t", ""}, {"GET", "/", "/"},
        {"GET", "/favicon.ico", "/favicon.ico"}, {"CONNECT", "/files/x", "/x"},
    };
    for (const auto& c : cases) {
        http::Request r;
        r.method = c.method;
        r.target = c.target;
        ASSERT_EQ(server::parseTarget(c.method, c.target, r), std::error_code{}) << c.target;
        // Also needed for the next check: subpath() takes no route, so the router must have
        // decided on this request first.
        ASSERT_TRUE(router.decide(r).handler) << c.target;
        EXPECT_EQ(r.subpath(), c.subpath) << c.method << " " << c.target;
    }
}

}  // namespace
