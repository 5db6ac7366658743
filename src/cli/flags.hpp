// The command-line option parser: single- or double-dash long options, Go-style, with its usage listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Options bound to variables: parsing writes each value into its variable, and the usage
// listing shows, as the default, the value a variable held when it was bound.
class FlagSet {
public:
    void string(std::string name, std::string* target, std::string help);
    void int64(std::string name, std::int64_t* target, std::string help);

    struct Result {
        enum class Kind { ok, help, error };
        Kind kind = Kind::ok;
        std::string message;  // the error line, without its newline
    };

    // Reads the options that follow the program name. Parsing stops at the first non-option.
    Result parse(const std::vector<std::string>& args) const;

    // The usage listing, options sorted by name, every line ending in a newline.
    std::string usage(std::string_view program) const;

private:
    struct Flag {
        std::string name, help;
        std::string defaultText;  // already formatted; empty for the zero value
        std::string* text = nullptr;
        std::int64_t* number = nullptr;
    };
    void add(Flag flag);
    const Flag* find(std::string_view name) const;

    std::vector<Flag> flags_;  // sorted by name
};

struct IntResult {
    std::optional<std::int64_t> value;
    const char* error = nullptr;  // "parse error" or "value out of range"
};

// Reads a signed 64-bit integer: sign, 0x/0o/0b or leading-0 bases, single underscores between digits.
IntResult parseInt(std::string_view text);

// The string in double quotes, with backslash escapes for quotes, backslashes and non-printable bytes.
std::string quote(std::string_view text);

}  // namespace cli
