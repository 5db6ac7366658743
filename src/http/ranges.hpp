// The Range request header of byte ranges: parsing its value against the size of a file.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace http {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;

    bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
    none,
    invalid,    // not "bytes=", or a part that cannot be read
    noOverlap,  // every part starts at or beyond the end
};

struct RangeSet {
    std::vector<ByteRange> ranges;  // in the order asked, overlaps and repeats kept
    RangeError error = RangeError::none;
};

// Reads a Range value for a file of `size` bytes. Parts starting beyond the end are dropped,
// ends beyond it are cut to it, and a suffix takes at most the whole file. An empty value
// gives no ranges and no error.
RangeSet parseRange(std::string_view value, std::uint64_t size);

// The total length of the ranges, saturating instead of wrapping.
std::uint64_t totalLength(const std::vector<ByteRange>& ranges);

}  // namespace http
