// The answers every handler shares: a plain-text error and a redirect.
#include "http/response.hpp"

#include <gtest/gtest.h>

#include "http/request.hpp"

namespace {

// Checks the fields and bodies that http::textError and http::redirect build. The redirect depends
// on the method: GET gets a small HTML page, HEAD only that page's length, and POST just the
// Location.
TEST(Answers, PlainTextErrorAndRedirect) {
    auto e = http::textError(403, "forbidden");
    EXPECT_EQ(e.status, 403u);
    EXPECT_EQ(e.body, "forbidden\n");
    ASSERT_EQ(e.headers.size(), 2u);
    EXPECT_EQ(e.headers[0].second, "text/plain; charset=utf-8");
    EXPECT_EQ(e.headers[1].second, "nosniff");

    http::Request get;
    get.method = "GET";
    auto r = http::redirect(get, 301, "/caf\xc3\xa9?a=1&b='\"<>");
    // The two places are escaped differently: Location percent-encodes the non-ASCII bytes and
    // leaves quotes and angle brackets, while the page keeps the bytes and escapes the HTML
    // characters.
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Location", "/caf%c3%a9?a=1&b='\"<>"}));
    EXPECT_EQ(r.headers[1].second, "text/html; charset=utf-8");
    EXPECT_EQ(r.body, "<a href=\"/caf\xc3\xa9?a=1&amp;b=&#39;&#34;&lt;&gt;\">Moved Permanently</a>.\n\n");

    http::Request post;
    post.method = "POST";
    auto home = http::redirect(post, 303, "/?token=t");
    ASSERT_EQ(home.headers.size(), 1u);
    EXPECT_EQ(home.body, "");

    http::Request head;
    head.method = "HEAD";
    auto h = http::redirect(head, 301, "/x");
    EXPECT_EQ(h.headers.size(), 2u);
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(h.headLength, http::redirect(get, 301, "/x").body.size());
    EXPECT_EQ(home.headLength, std::nullopt);
}

}  // namespace
