/*
 * Turns a Range value into start and length pairs clamped to the file size, in one pass over the
 * comma-separated parts. A malformed part discards what was gathered and ends the parse, while a
 * part that overlaps nothing is only noted, and becomes an error when no other part yields a
 * range. Adding up the lengths is a separate step for the caller.
 */
#include "http/ranges.hpp"

#include <limits>
#include <optional>

namespace http {
namespace {

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// A non-empty run of decimal digits that fits a signed 64-bit number.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    constexpr std::uint64_t max = std::numeric_limits<std::int64_t>::max();
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so that v * 10 + d cannot pass max: with d = 8 the bound is
        // 922337203685477579, which refuses 9223372036854775808.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

RangeSet parseRange(std::string_view value, std::uint64_t size) {
    RangeSet out;
    if (value.empty()) return out;
    constexpr std::string_view unit = "bytes=";
    if (value.substr(0, unit.size()) != unit) {
        out.error = RangeError::invalid;
        return out;
    }
    value.remove_prefix(unit.size());
    bool dropped = false;
    for (;;) {
        auto comma = value.find(',');
        std::string_view part = trim(value.substr(0, comma));
        if (!part.empty()) {
            auto dash = part.find('-');
            if (dash == std::string_view::npos) return RangeSet{{}, RangeError::invalid};
            std::string_view first = trim(part.substr(0, dash)), last = trim(part.substr(dash + 1));
            if (first.empty()) {
                // A suffix: the last N bytes. Asking for none of them overlaps nothing.
                auto n = number(last);
                if (!n) return RangeSet{{}, RangeError::invalid};
                // For size 1000, "-200" gives start 800 and length 200, and "-5000" gives start 0
                // and length 1000. An empty file leaves nothing to take.
                std::uint64_t take = std::min(*n, size);
                if (take == 0)
                    dropped = true;
                else
                    out.ranges.push_back({size - take, take});
            } else {
                auto start = number(first);
                if (!start) return RangeSet{{}, RangeError::invalid};
                std::optional<std::uint64_t> end;
                if (!last.empty()) {
                    end = number(last);
                    if (!end || *end < *start) return RangeSet{{}, RangeError::invalid};
                }
                if (*start >= size) {
                    dropped = true;
                } else {
                    // Ends are inclusive, hence the + 1 below: "500-" of 1000 bytes stops at 999,
                    // length 500. size - 1 cannot wrap, since start < size.
                    std::uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
                    out.ranges.push_back({*start, stop - *start + 1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    // A value of empty parts alone, such as "bytes=,", drops nothing and so returns neither ranges
    // nor an error.
    if (dropped && out.ranges.empty()) out.error = RangeError::noOverlap;
    return out;
}

std::uint64_t totalLength(const std::vector<ByteRange>& ranges) {
    std::uint64_t sum = 0;
    for (const auto& r : ranges) {
        if (r.length > std::numeric_limits<std::uint64_t>::max() - sum)
            return std::numeric_limits<std::uint64_t>::max();
        sum += r.length;
    }
    return sum;
}

}  // namespace http
