// Range header parsing against a file size.
#include "files/ranges.hpp"

#include <gtest/gtest.h>

namespace {

using files::ByteRange;
using files::RangeError;

// Runs parseRange over header values paired with a file size, then checks totalLength on lists of
// the same ByteRange type. A parse ends in a list of ranges, in noOverlap when well-formed ranges
// all miss the file, or in invalid. An empty list is also a success: both an empty header and
// "bytes=" give it. Malformed syntax outranks a miss, so "bytes=10-,5-2" on 10 bytes is invalid.
TEST(ParseRange, Table) {
    struct Case {
        const char* value;
        std::uint64_t size;
        std::error_code error;
        // Each pair is start and length, not first and last byte: "bytes=3-100" on 10 bytes is cut
        // at byte 9 and gives {3, 7}.
        std::vector<ByteRange> ranges;
    } cases[] = {
        {"", 10, std::error_code{}, {}},
        {"bytes=0-0", 10, std::error_code{}, {{0, 1}}},
        {"bytes=3-100", 10, std::error_code{}, {{3, 7}}},
        {"bytes=3-", 10, std::error_code{}, {{3, 7}}},
        {"bytes=-20", 10, std::error_code{}, {{0, 10}}},
        {"bytes=-1", 10, std::error_code{}, {{9, 1}}},
        {"bytes=0-0,-1", 10, std::error_code{}, {{0, 1}, {9, 1}}},
        {"bytes= 1-2 , ,4-4,", 10, std::error_code{}, {{1, 2}, {4, 1}}},
        {"bytes=0-5,3-9", 10, std::error_code{}, {{0, 6}, {3, 7}}},  // overlaps kept as asked
        {"bytes=2-3,2-3", 10, std::error_code{}, {{2, 2}, {2, 2}}},
        {"bytes=", 10, std::error_code{}, {}},
        {"bytes=10-,2-3", 10, std::error_code{}, {{2, 2}}},  // the part past the end is dropped
        // Nothing left that overlaps.
        {"bytes=10-", 10, RangeError::noOverlap, {}},
        {"bytes=0-", 0, RangeError::noOverlap, {}},
        {"bytes=-5", 0, RangeError::noOverlap, {}},
        {"bytes=-0", 10, RangeError::noOverlap, {}},
        {"bytes=99-100,12-", 10, RangeError::noOverlap, {}},
        // Malformed.
        {"bytes=5-2", 10, RangeError::invalid, {}},
        {"items=0-1", 10, RangeError::invalid, {}},
        {"Bytes=0-1", 10, RangeError::invalid, {}},
        {"bytes=1", 10, RangeError::invalid, {}},
        {"bytes=-", 10, RangeError::invalid, {}},
        {"bytes=--1", 10, RangeError::invalid, {}},
        {"bytes=a-b", 10, RangeError::invalid, {}},
        {"bytes=+1-2", 10, RangeError::invalid, {}},
        {"bytes=0-1,x", 10, RangeError::invalid, {}},
        {"bytes=10-,5-2", 10, RangeError::invalid, {}},
        {"bytes=9223372036854775808-", 10, RangeError::invalid, {}},
        {"bytes=0-99999999999999999999", 10, RangeError::invalid, {}},
    };
    for (const auto& c : cases) {
        auto got = files::parseRange(c.value, c.size);
        EXPECT_EQ(got.error(), c.error) << c.value;
        // The result is dereferenced only when it holds a list; error rows compare two empty
        // vectors.
        EXPECT_EQ(got ? *got : std::vector<ByteRange>{}, c.ranges) << c.value;
    }
}

TEST(ParseRange, LargeFileOffsets) {
    // 2^40 is 1099511627776, so the first range asks for exactly the last byte and the second for
    // the last two.
    const std::uint64_t size = std::uint64_t{1} << 40;
    auto got = files::parseRange("bytes=1099511627775-,-2", size);
    ASSERT_EQ(got.error(), std::error_code{});
    EXPECT_EQ(*got, (std::vector<ByteRange>{{size - 1, 1}, {size - 2, 2}}));
}

TEST(TotalLength, SaturatesInsteadOfWrapping) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // Overlapping bytes count twice: 6 + 7 = 13.
    EXPECT_EQ(files::totalLength({{0, 6}, {3, 7}}), 13u);
    // The true sum is four above the maximum; wrapping would give 3, making a huge request look
    // tiny.
    EXPECT_EQ(files::totalLength({{0, max - 1}, {0, 5}}), max);
}

}  // namespace
