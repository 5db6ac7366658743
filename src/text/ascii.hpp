// Small ASCII helpers for protocol text: trimming, case, decimal numbers and hexadecimal digits. Bytes from 0x80
// up are never letters or spaces here, whatever the locale.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Space and tab: the blanks between the items of a header value.
inline constexpr std::string_view blanks = " \t";

// s without the leading bytes found in `chars`.
constexpr std::string_view trimLeft(std::string_view s, std::string_view chars = blanks) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    return s;
}

// s without the leading and trailing bytes found in `chars`.
constexpr std::string_view trim(std::string_view s, std::string_view chars = blanks) {
    s = trimLeft(s, chars);
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

constexpr char toLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// s with A-Z turned to a-z.
std::string toLower(std::string_view s);

// Whether a and b are equal once A-Z are turned to a-z. Inline: every header look-up runs it
// once a field.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (toLower(a[i]) != toLower(b[i])) return false;
    return true;
}

// The value of a non-empty run of decimal digits that fits a signed 64-bit number (as the lengths
// and offsets of files do); nothing for anything else, signs and blanks included.
constexpr std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    constexpr std::uint64_t max = std::numeric_limits<std::int64_t>::max();
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace text
