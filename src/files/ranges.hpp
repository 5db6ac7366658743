// The Range request header of byte ranges: parsing its value against the size of a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "sys/errors.hpp"
#include "sys/result.hpp"

namespace files {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;

    bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
    invalid = 1,  // not "bytes=", or a part that cannot be read
    noOverlap,    // every part starts at or beyond the end
};

// The category of RangeError and the message of each value, in order.
constexpr auto errorTexts(RangeError) {
    return sys::ErrorTexts{"range", {"invalid range", "no range overlaps the file"}};
}
using sys::make_error_code;

// Reads a Range value for a file of `size` bytes: the ranges in the order asked, overlaps and
// repeats kept. Parts starting beyond the end are dropped, ends beyond it are cut to it, and a
// suffix takes at most the whole file. An empty value gives no ranges and no error.
sys::Result<std::vector<ByteRange>> parseRange(std::string_view value, std::uint64_t size);

// Walks a Range value for a file of `size` bytes one part at a time, so that a value of many
// parts costs no memory per part. Reads as parseRange does; a value that turns out malformed
// may already have given the parts before the fault, so only an outcome without error makes them valid.
class RangeCursor {
public:
    RangeCursor(std::string_view value, std::uint64_t size);

    // The next range that overlaps the file, in the order asked; nothing once the value is
    // used up or found malformed.
    std::optional<ByteRange> next();

    // The outcome of the whole value, once next() has given nothing: no error, or a RangeError.
    std::error_code error() const { return error_; }

private:
    std::string_view rest_;
    std::uint64_t size_;
    bool done_ = false, dropped_ = false, kept_ = false;
    std::error_code error_;
};

// The total length of the ranges, saturating instead of wrapping.
std::uint64_t totalLength(const std::vector<ByteRange>& ranges);

// a + b, saturating instead of wrapping.
std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b);

}  // namespace files
