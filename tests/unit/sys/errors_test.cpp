// System error texts.
#include "sys/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Compares whole strings, so both the C library's English wording and the lowered first capital
// must match.
TEST(ErrnoText, LowerCaseFirstLetter) {
    EXPECT_EQ(sys::errnoText(EADDRINUSE), "address already in use");
    EXPECT_EQ(sys::errnoText(ENOENT), "no such file or directory");
}

}  // namespace
