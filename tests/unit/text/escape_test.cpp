// Percent-encoding with the sets the program uses, and the two HTML escapings.
#include "text/escape.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PercentEncode, QueryAndLinkPathPassTheirOwnSets) {
    struct Case {
        std::string in, query, path;
    } cases[] = {
        {"aZ09-._~", "aZ09-._~", "aZ09-._~"},
        {"a b+c", "a%20b%2bc", "a%20b+c"},
        {"!$&*+,/:;=@[]", "%21%24%26%2a%2b%2c%2f%3a%3b%3d%40%5b%5d", "!$&*+,/:;=@[]"},
        {"é", "%c3%a9", "%c3%a9"},
        // Nothing of a name may end its path or turn into another byte when decoded.
        {"q?x#y", "q%3fx%23y", "q%3fx%23y"},
        {"50%", "50%25", "50%25"},
        {"%41%zz", "%2541%25zz", "%2541%25zz"},
        {std::string("\0\x7f\"<>\\^`{|}", 11), "%00%7f%22%3c%3e%5c%5e%60%7b%7c%7d",
         "%00%7f%22%3c%3e%5c%5e%60%7b%7c%7d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::percentEncode(c.in, text::isUnreserved, text::HexCase::lower), c.query) << c.in;
        EXPECT_EQ(text::percentEncode(c.in, text::isLinkPathSafe, text::HexCase::lower), c.path) << c.in;
    }
}

// The markup escaping replaces exactly five characters; the page's replaces "+" and NUL too, and
// nothing else: every other byte, UTF-8 or not, passes as it is.
TEST(EscapeHtml, TheFiveMarkupCharactersAndWithPlusAndNulSeven) {
    struct Case {
        std::string in, markup, plusAndNul;
    } cases[] = {
        {"plain text, é and \xff\xfe", "plain text, é and \xff\xfe", "plain text, é and \xff\xfe"},
        {std::string("a\0b", 3), std::string("a\0b", 3),
         "a\xEF\xBF\xBD"
         "b"},
        {"\"&'+<>", "&#34;&amp;&#39;+&lt;&gt;", "&#34;&amp;&#39;&#43;&lt;&gt;"},
        {"&amp;", "&amp;amp;", "&amp;amp;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::escapeHtml(c.in), c.markup) << c.in;
        std::string appended = "kept ";
        text::appendHtmlPlusAndNul(appended, c.in);
        EXPECT_EQ(appended, "kept " + c.plusAndNul) << c.in;
    }
}

}  // namespace
