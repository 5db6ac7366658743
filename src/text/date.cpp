/*
 * Converts between seconds since the epoch and HTTP date text with integer arithmetic. Formatting
 * splits the time into a day count and a second of the day, turns the days into a civil date and
 * writes the digits into a fixed-width template. Parsing tries three layouts in turn, each on its
 * own copy of the cursor, so a failed attempt leaves the next one the whole text. All three end in
 * build, which checks ranges and does the sum. Months are numbered from 0 while parsed and from 1
 * in the day arithmetic.
 */
#include "text/date.hpp"

#include <cstdint>

#include "text/ascii.hpp"

namespace text {

// Formatted by hand: every file answer carries one, and strftime costs more than the rest of
// the header put together. Days to a civil date as in Howard Hinnant's date algorithms.
std::string formatHttpDate(std::time_t t) {
    static constexpr char weekdays[][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 first
    static constexpr char months[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::int64_t secs = t;
    std::int64_t days = secs / 86400, sod = secs % 86400;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder and
    // borrows a day: -1 becomes day -1, second 86399, which is 23:59:59 on 31 December 1969.
    if (sod < 0) sod += 86400, --days;
    const std::int64_t weekday = ((days % 7) + 7) % 7;

    // Counts from 1 March of year 0, so that a leap day falls at the end of its year.
    const std::int64_t z = days + 719468;
    // Floors the division for negative z too; an era is 400 years, 146097 days.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing. The last term keeps an era's final day in its year:
    // 146096 gives 145999 / 365 = 399, not 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months from March, 153 days to every five: doy 31 gives mp 1 and day 1, so 1 April.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February end the March-based year, so the civil year is one higher.
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    // The template has exactly four year digits, and two() writes digits only for 0 to 99.
    if (year < 0 || year > 9999) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[64];
        std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(buf, n);
    }

    std::string out = "Www, DD Mmm YYYY HH:MM:SS GMT";
    auto two = [&out](std::size_t at, std::int64_t v) {
        out[at] = static_cast<char>('0' + v / 10);
        out[at + 1] = static_cast<char>('0' + v % 10);
    };
    out.replace(0, 3, weekdays[weekday]);
    two(5, day);
    out.replace(8, 3, months[month - 1]);
    two(12, year / 100);
    two(14, year % 100);
    two(17, sod / 3600);
    two(20, sod / 60 % 60);
    two(23, sod % 60);
    return out;
}

}  // namespace text

namespace text {
namespace {

constexpr const char* shortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* longDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step either consumes what it expects or fails.
struct Reader {
    std::string_view s;

    bool literal(std::string_view lit) {
        if (s.substr(0, lit.size()) != lit) return false;
        s.remove_prefix(lit.size());
        return true;
    }

    // Exactly n decimal digits.
    bool digits(std::size_t n, int& out) {
        // The size check must come first, as s[i] is unchecked; out and the cursor change only on
        // success.
        if (s.size() < n) return false;
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s[i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        s.remove_prefix(n);
        return true;
    }

    // One of the names, compared without regard to ASCII case; gives its index.
    template <std::size_t N>
    bool name(const char* const (&names)[N], int& out) {
        // No name in a table begins another, so the order of the search doesn't matter.
        for (std::size_t i = 0; i < N; ++i) {
            std::string_view n = names[i];
            if (s.size() >= n.size() && equalsIgnoreCase(s.substr(0, n.size()), n)) {
                out = static_cast<int>(i);
                s.remove_prefix(n.size());
                return true;
            }
        }
        return false;
    }

    // "hh:mm:ss"
    bool clock(int& h, int& m, int& sec) {
        return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
    }
};

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysIn(int month, int year) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && leap(year) ? 29 : days[month];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The -3 wraps as unsigned and the sum wraps back: November gives 8, and 6 November is day 245
    // + 5 = 250 from 1 March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::time_t> build(int year, int month, int day, int h, int m, int s) {
    // The month is tested before daysIn uses it as an index.
    if (month < 0 || month > 11 || day < 1 || day > daysIn(month, year)) return std::nullopt;
    // A leap second, written 60, is refused; negatives can't come out of digits().
    if (h > 23 || m > 59 || s > 59) return std::nullopt;
    std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day));
    return static_cast<std::time_t>(days * 86400 + std::int64_t{h} * 3600 + std::int64_t{m} * 60 + s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> imfFixdate(Reader r) {
    int wd, day, month, year, h, m, s;
    if (!(r.name(shortDays, wd) && r.literal(", ") && r.digits(2, day) && r.literal(" ") && r.name(months, month) &&
          r.literal(" ") && r.digits(4, year) && r.literal(" ") && r.clock(h, m, s) && r.literal(" GMT") &&
          r.s.empty()))
        return std::nullopt;
    return build(year, month, day, h, m, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year from 69 on is in the 1900s.
std::optional<std::time_t> rfc850(Reader r) {
    int wd, day, month, year, h, m, s;
    if (!(r.name(longDays, wd) && r.literal(", ") && r.digits(2, day) && r.literal("-") && r.name(months, month) &&
          r.literal("-") && r.digits(2, year) && r.literal(" ") && r.clock(h, m, s) && r.literal(" GMT") &&
          r.s.empty()))
        return std::nullopt;
    // 94 becomes 1994, 68 becomes 2068.
    return build(year >= 69 ? 1900 + year : 2000 + year, month, day, h, m, s);
}

// "Sun Nov  6 08:49:37 1994"; the day may also be written with two digits.
std::optional<std::time_t> asctime(Reader r) {
    int wd, day, month, year, h, m, s;
    if (!(r.name(shortDays, wd) && r.literal(" ") && r.name(months, month) && r.literal(" "))) return std::nullopt;
    // One space is already consumed, so a second one means a padded single digit, as in "Nov  6".
    if (!(r.literal(" ") ? r.digits(1, day) : r.digits(2, day))) return std::nullopt;
    if (!(r.literal(" ") && r.clock(h, m, s) && r.literal(" ") && r.digits(4, year) && r.s.empty()))
        return std::nullopt;
    return build(year, month, day, h, m, s);
}

}  // namespace

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    // Tests for presence, not value, so the epoch itself, 0, is returned.
    if (auto t = imfFixdate(Reader{text})) return t;
    if (auto t = rfc850(Reader{text})) return t;
    return asctime(Reader{text});
}

}  // namespace text
