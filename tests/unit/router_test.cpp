// Path cleaning, target splitting, the router's decisions and its answers.
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/target.hpp"
#include "text/path.hpp"

namespace {

// The request form differs in two ways: the path is rooted first, so "a/../.." ends at "/" instead
// of "..", and a trailing slash survives. "/a/./b/." ends in a dot, not a slash, and so gets none.
TEST(CleanPath, LexicalRules) {
    struct Case {
        const char* in;
        const char* clean;    // cleanPath
        const char* request;  // cleanRequestPath
    } cases[] = {
        {"", ".", "/"},
        {"/", "/", "/"},
        {"a/b", "a/b", "/a/b"},
        {"//a//b//", "/a/b", "/a/b/"},
        {"/a/./b/.", "/a/b", "/a/b"},
        {"/a/./b/./", "/a/b", "/a/b/"},
        {"/a/../../b", "/b", "/b"},
        {"/x/../upload", "/upload", "/upload"},
        {"/..", "/", "/"},
        {"a/../..", "..", "/"},
        {"../a", "../a", "/a"},
        {"/files/", "/files", "/files/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::cleanPath(c.in), c.clean) << c.in;
        EXPECT_EQ(text::cleanRequestPath(c.in), c.request) << c.in;
    }
}

// `rawPath` is filled where the decoded path alone would not give back what was sent: "%66" needed
// no escape, and "%2F" decodes to an ordinary slash. "/a%20b" leaves it empty. A host comes out
// only for targets that name one.
TEST(ParseTarget, SplitsPathQueryAndHost) {
    struct Case {
        const char* method;
        const char* target;
        bool ok;
        const char* path;
        const char* rawPath;
        const char* query;
        const char* host;
    } cases[] = {
        {"GET", "/a?b=c", true, "/a", "", "b=c", ""},
        {"GET", "/a%20b?x", true, "/a b", "", "x", ""},
        {"GET", "/%66iles/x", true, "/files/x", "/%66iles/x", "", ""},
        {"GET", "/a%2Fb", true, "/a/b", "/a%2Fb", "", ""},
        {"GET", "/bad%zz", false, "", "", "", ""},
        {"GET", "/bad%2", false, "", "", "", ""},
        {"GET", "http://example.com:81/p?q=1", true, "/p", "", "q=1", "example.com:81"},
        {"GET", "*", true, "*", "", "", ""},
        {"CONNECT", "example.com:443", true, "", "", "", "example.com:443"},
    };
    for (const auto& c : cases) {
        http::Request r;
        ASSERT_EQ(http::parseTarget(c.method, c.target, r), c.ok) << c.target;
        // After a refusal the fields are not looked at, so the empty strings in those rows are
        // mere fillers.
        if (!c.ok) continue;
        EXPECT_EQ(r.path, c.path) << c.target;
        EXPECT_EQ(r.rawPath, c.rawPath) << c.target;
        EXPECT_EQ(r.rawQuery, c.query) << c.target;
        EXPECT_EQ(r.host, c.host) << c.target;
    }
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handlers do nothing, since these tests ask which one is chosen and do not run it.
        for (const char* p : {"/", "/qr.png", "/upload", "/paste", "/files/"})
            router.handle(p, [](http::Exchange&) -> boost::asio::awaitable<void> { co_return; });
    }

    // The pattern chosen, or the router's own answer as "status location".
    std::string decide(const std::string& method, const std::string& target) {
        http::Request r;
        r.method = method;
        r.target = target;
        // The path must be parsed out before the router is asked.
        EXPECT_TRUE(http::parseTarget(method, target, r));
        auto d = router.decide(r);
        if (d.handler) {
            // A decision carries a handler but no pattern, so each pattern is asked for by its own
            // path and the handlers are compared.
            for (const char* p : {"/", "/qr.png", "/upload", "/paste", "/files/"}) {
                http::Request probe;
                probe.method = "GET";
                // The probe does not go through parseTarget, so the path is set by hand along with
                // the target.
                probe.target = probe.path = p;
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

// A pattern ending in a slash takes everything below it, while "/upload" matches itself alone, so
// "/upload/" falls to "/". "/files" is sent on to "/files/". An unclean path is redirected to its
// clean form with the query kept: "/a%20b/../c d" is decoded, cleaned to "/c d" and escaped again
// as "/c%20d".
TEST_F(RouterTest, ChoosesHandlersAndRedirects) {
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

TEST(Answers, PlainTextErrorAndRedirect) {
    auto e = http::textError(403, "forbidden");
    EXPECT_EQ(e.status, 403u);
    // The body gets a line break that the caller did not pass.
    EXPECT_EQ(e.body, "forbidden\n");
    ASSERT_EQ(e.headers.size(), 2u);
    EXPECT_EQ(e.headers[0].second, "text/plain; charset=utf-8");
    EXPECT_EQ(e.headers[1].second, "nosniff");

    http::Request get;
    get.method = "GET";
    auto r = http::redirect(get, 301, "/caf\xc3\xa9?a=1&b='\"<>");
    // In the header, bytes outside ASCII are percent-escaped in lower-case hex, while quotes and
    // angle brackets pass unchanged.
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Location", "/caf%c3%a9?a=1&b='\"<>"}));
    EXPECT_EQ(r.headers[1].second, "text/html; charset=utf-8");
    // In the page the same address is escaped for HTML instead: the two bytes of é stay as they
    // are, and &, quotes and brackets become entities, so the address cannot end the attribute.
    EXPECT_EQ(r.body, "<a href=\"/caf\xc3\xa9?a=1&amp;b=&#39;&#34;&lt;&gt;\">Moved Permanently</a>.\n\n");

    http::Request post;
    post.method = "POST";
    auto home = http::redirect(post, 303, "/?token=t");
    // A redirected POST gets the Location alone, with neither a body nor a content type.
    ASSERT_EQ(home.headers.size(), 1u);
    EXPECT_EQ(home.body, "");

    http::Request head;
    head.method = "HEAD";
    auto h = http::redirect(head, 301, "/x");
    // HEAD carries the same number of headers as GET but no body; `headLength` keeps the size the
    // GET body would have had. It stays unset for the POST.
    EXPECT_EQ(h.headers.size(), 2u);
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(h.headLength, http::redirect(get, 301, "/x").body.size());
    EXPECT_EQ(home.headLength, std::nullopt);
}

}  // namespace
