// Splitting a request target into path, query and host.
#include "server/target.hpp"

#include <gtest/gtest.h>

namespace {

// Feeds request targets to server::parseTarget and checks the path, raw path, query and host it
// leaves in the request, or that it refuses a broken escape.
TEST(ParseTarget, SplitsPathQueryAndHost) {
    struct Case {
        const char* method;
        const char* target;
        bool ok;
        const char* path;
        // Empty where the decoded path is enough: "/a%20b" leaves it empty, while "/a%2Fb" is
        // kept, since its decoded "/a/b" no longer shows which slash was escaped.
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
        // An error code is false on success, so the negation is true for a target that parsed.
        ASSERT_EQ(!server::parseTarget(c.method, c.target, r), c.ok) << c.target;
        if (!c.ok) continue;
        EXPECT_EQ(r.path, c.path) << c.target;
        EXPECT_EQ(r.rawPath, c.rawPath) << c.target;
        EXPECT_EQ(r.rawQuery, c.query) << c.target;
        EXPECT_EQ(r.host, c.host) << c.target;
    }
}

}  // namespace
