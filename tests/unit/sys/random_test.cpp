// Randomness from the OS as hexadecimal text.
#include "sys/random.hpp"

#include <gtest/gtest.h>

namespace {

// Checks that a request for n yields 2n lowercase hex digits, zero giving empty text.
TEST(RandomHex, LengthAndDigits) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{30}}) {
        std::string hex = sys::randomHex(n);
        EXPECT_EQ(hex.size(), 2 * n);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
    // A chance match of two 128-bit draws is negligible.
    EXPECT_NE(sys::randomHex(16), sys::randomHex(16));
}

}  // namespace
