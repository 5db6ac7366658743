#include "text/ascii.hpp"

#include <gtest/gtest.h>

namespace {

// Only A-Z and a-z have a case, and only space and tab are blanks: bytes from 0x80 up (Latin-1
// "Ä" and "ä", or a UTF-8 lead byte) stay as they are, whatever the locale.
TEST(Ascii, CaseHexAndBlanksAreAsciiOnly) {
    EXPECT_EQ(text::toLower("Content-TYPE \xC4\xE4"), "content-type \xC4\xE4");
    EXPECT_TRUE(text::equalsIgnoreCase("Transfer-Encoding", "transfer-encoding"));
    EXPECT_FALSE(text::equalsIgnoreCase("\xC4", "\xE4"));
    EXPECT_FALSE(text::equalsIgnoreCase("chunked", "chunked "));
    EXPECT_FALSE(text::equalsIgnoreCase("@", "`"));  // one apart from 'A' and 'a' each

    EXPECT_EQ(text::trim(" \t value \t "), "value");
    EXPECT_EQ(text::trim("\r\n value\r\n"), "\r\n value\r\n");
    EXPECT_EQ(text::trim("  "), "");
    EXPECT_EQ(text::trim("--x--", "-"), "x");
    EXPECT_EQ(text::trimLeft("  x  "), "x  ");

    const struct {
        char c;
        int value;
    } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}};
    for (const auto& d : digits) EXPECT_EQ(text::hexValue(d.c), d.value) << d.c;
}

}  // namespace
