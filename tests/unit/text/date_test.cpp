// HTTP date parsing: the three forms, and the texts that must not pass for a date.
#include "text/date.hpp"

#include <gtest/gtest.h>

namespace {

// Pins HTTP dates to exact epoch seconds in both directions. Tables hold texts the parser must
// turn into a given time and texts it must refuse with an empty result. The formatter is checked
// by parsing its output back and by comparing it with strftime.
constexpr std::time_t nov6 = 784111777;  // 1994-11-06 08:49:37 UTC

// A weekday needs only a valid name, not the right one: 1 January 2068 is a Sunday, yet the row
// calling it Monday must parse.
TEST(ParseHttpDate, ReadsEachForm) {
    struct Case {
        const char* text;
        std::time_t want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
        {"Sun Nov  6 08:49:37 1994", nov6},
        {"Sun Nov 06 08:49:37 1994", nov6},
        {"sun, 06 nov 1994 08:49:37 GMT", nov6},  // names in any case
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thursday, 01-Jan-70 00:00:01 GMT", 1},
        {"Monday, 01-Jan-68 00:00:00 GMT", 3092601600},  // two-digit years before 69 are in the 2000s
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
    };
    for (const auto& c : cases) {
        auto t = text::parseHttpDate(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.want) << c.text;
    }
}

// 1900, a century not divisible by 400, has no 29 February, unlike 2000 above. Second 60 is
// refused, so a leap second is too.
TEST(ParseHttpDate, RefusesMalformedAndImpossibleDates) {
    const char* cases[] = {
        "",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37 GMT ",
        " Sun, 06 Nov 1994 08:49:37 GMT",
        "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT",
        "Sun, 31 Nov 1994 08:49:37 GMT",
        "Sun, 29 Feb 1900 08:49:37 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:60 GMT",
        "Sun, 06 Nov 1994 08:49 GMT",
        "Sun, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 94",
        "Sun Nov 6 08:49:37 1994",
        "1994-11-06T08:49:37Z",
        "784111777",
    };
    for (const char* c : cases) EXPECT_FALSE(text::parseHttpDate(c)) << c;
}

TEST(ParseHttpDate, ReadsWhatFormatWrites) {
    // 2147483648 is 2^31, the first second a signed 32-bit time cannot hold.
    for (std::time_t t :
         {std::time_t{1}, nov6, std::time_t{951825600}, std::time_t{2147483648}, std::time_t{4102444799}})
        EXPECT_EQ(text::parseHttpDate(text::formatHttpDate(t)), t);
}

}  // namespace

namespace {

// The hand-written formatter agrees with the C library across centuries, leap days included.
TEST(FormatHttpDate, AgreesWithTheCLibrary) {
    // Runs from 1900 up to 2200. Each step is 37 days, 1 hour and 1 second, so weekday and time of
    // day both vary.
    for (std::int64_t t = -2208988800; t < 7258118400; t += 86400 * 37 + 3601) {
        std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        gmtime_r(&tt, &tm);
        char buf[64];
        std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        ASSERT_EQ(text::formatHttpDate(tt), std::string(buf, n)) << t;
    }
    EXPECT_EQ(text::formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    // Times before 1970 must round down: -1 is second 86399 of day -1, not part of day 0.
    EXPECT_EQ(text::formatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

}  // namespace
