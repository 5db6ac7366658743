// Lexical path cleaning and the parts of a name.
#include "text/path.hpp"

#include <gtest/gtest.h>

namespace {

// Each input goes through both cleaners. The request form is rooted and keeps a final slash:
// "//a//b//" becomes "/a/b/" there but "/a/b" from cleanPath. A ".." above the root is dropped,
// while a relative path keeps it in cleanPath, so "a/../.." gives ".." and "/".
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

// The dot is part of the extension and case is kept. Dots in a directory do not count, so
// "dir.d/file" has none.
TEST(ExtensionOf, TakesTheLastDotOfTheLastElement) {
    struct Case {
        const char* name;
        const char* ext;
    } cases[] = {
        {"a.tar.gz", ".gz"},    {"/x/y.PNG", ".PNG"}, {"noext", ""},           {"dir.d/file", ""},
        {".hidden", ".hidden"}, {"trailing.", "."},   {"index.html", ".html"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::extensionOf(c.name), c.ext) << c.name;
}

}  // namespace
