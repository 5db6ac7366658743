// Base64 decoding, the standard alphabet only, padded or not.
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Base64, DecodesStandardAlphabetPaddedOrNot) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Zg==", "f"},
        {"Zg", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"d29ybGRfZG9taW5hdGlvbl9wbGFuLnBkZg==", "world_domination_plan.pdf"},
        {"/+8=", "\xff\xef"},
        {"Zm9v!", std::nullopt},     // a byte outside the alphabet
        {"Z", std::nullopt},         // no encoding is that long
        {"Zg=a", std::nullopt},      // padding inside
        {"Zh==", std::nullopt},      // bits left over in the last character
        {"Zm9v====", std::nullopt},  // more padding than there can be
        {"Zm-_", std::nullopt},      // the URL alphabet is another
    };
    for (const auto& c : cases) EXPECT_EQ(text::decodeBase64(c.in), c.out) << c.in;
}

}  // namespace
