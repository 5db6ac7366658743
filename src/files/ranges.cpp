/*
 * Turns a Range value into byte ranges that lie inside a file of known size. RangeCursor takes one
 * comma-separated part off the front of its remaining text on each step, and parseRange runs it to
 * the end to collect a list. The cursor's verdict counts only after next() has given nothing,
 * because a later part can still spoil the value. Sums of lengths stop at the largest 64-bit
 * number.
 */
#include "files/ranges.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "text/ascii.hpp"

namespace files {
namespace {

// The white space allowed around a range and its bounds.
std::string_view trim(std::string_view s) {
    return text::trim(s, " \t\r\n");
}

}  // namespace

RangeCursor::RangeCursor(std::string_view value, std::uint64_t size) : rest_(value), size_(size) {
    // The unit is compared exactly, so "Bytes=0-1" is refused as invalid.
    constexpr std::string_view unit = "bytes=";
    if (value.empty()) {
        done_ = true;
    } else if (value.substr(0, unit.size()) != unit) {
        done_ = true;
        error_ = RangeError::invalid;
    } else {
        rest_.remove_prefix(unit.size());
    }
}

std::optional<ByteRange> RangeCursor::next() {
    auto fail = [this] {
        done_ = true;
        error_ = RangeError::invalid;
        return std::nullopt;
    };
    while (!done_) {
        auto comma = rest_.find(',');
        std::string_view part = trim(rest_.substr(0, comma));
        if (comma == std::string_view::npos)
            done_ = true;
        else
            rest_.remove_prefix(comma + 1);
        // Empty elements do not count as dropped, so "bytes=," ends with neither ranges nor an
        // error.
        if (part.empty()) continue;

        auto dash = part.find('-');
        if (dash == std::string_view::npos) return fail();
        std::string_view first = trim(part.substr(0, dash)), last = trim(part.substr(dash + 1));
        std::optional<ByteRange> range;
        if (first.empty()) {
            // A suffix: the last N bytes. Asking for none of them overlaps nothing.
            auto n = text::decimal(last);
            if (!n) return fail();
            // With size 10, "-3" gives start 7 and length 3, and "-50" the whole file.
            std::uint64_t take = std::min(*n, size_);
            if (take > 0) range = ByteRange{size_ - take, take};
        } else {
            auto start = text::decimal(first);
            if (!start) return fail();
            std::optional<std::uint64_t> end;
            if (!last.empty()) {
                end = text::decimal(last);
                if (!end || *end < *start) return fail();
            }
            if (*start < size_) {
                // start < size_ means size_ is at least 1, so size_ - 1 cannot wrap. With size 10,
                // "4-99" stops at 9 and has length 6.
                std::uint64_t stop = end ? std::min(*end, size_ - 1) : size_ - 1;
                range = ByteRange{*start, stop - *start + 1};
            }
        }
        if (range) {
            kept_ = true;
            return range;
        }
        dropped_ = true;
    }
    if (!error_ && dropped_ && !kept_) error_ = RangeError::noOverlap;
    return std::nullopt;
}

sys::Result<std::vector<ByteRange>> parseRange(std::string_view value, std::uint64_t size) {
    std::vector<ByteRange> ranges;
    RangeCursor cursor(value, size);
    while (auto r = cursor.next()) ranges.push_back(*r);
    // A fault in a late part discards the ranges already collected.
    if (auto error = cursor.error()) return error;
    return ranges;
}

std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) {
    // Comparing with max - a tests for overflow without causing it.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t totalLength(const std::vector<ByteRange>& ranges) {
    std::uint64_t sum = 0;
    for (const auto& r : ranges) sum = addSaturating(sum, r.length);
    return sum;
}

}  // namespace files
