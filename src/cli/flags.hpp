// The command-line option parser: single- or double-dash long options, Go-style, with its usage listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace cli {

struct ParseResult {
    enum class Kind { ok, help, error };
    Kind kind = Kind::ok;
    dropwell::Settings settings;
    std::string message;  // the error line, without its newline
};

// Reads the options that follow the program name. Parsing stops at the first non-option.
ParseResult parse(const std::vector<std::string>& args);

// The usage listing, every line ending in a newline.
std::string usage(std::string_view program);

struct IntResult {
    std::optional<std::int64_t> value;
    const char* error = nullptr;  // "parse error" or "value out of range"
};

// Reads a signed 64-bit integer: sign, 0x/0o/0b or leading-0 bases, single underscores between digits.
IntResult parseInt(std::string_view text);

// The string in double quotes, with backslash escapes for quotes, backslashes and non-printable bytes.
std::string quote(std::string_view text);

}  // namespace cli
