// The command-line option parser: single- or double-dash long options, Go-style, with its usage listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "sys/errors.hpp"

namespace cli {

// Why parsing the options stopped short of their end.
enum class FlagError {
    helpRequested = 1,  // -h or -help, where no option of that name is defined
    badSyntax,          // "---x", "-=x"
    undefined,          // an option nobody defined
    missingValue,       // an option without its value at the end of the arguments
    parseError,         // a number option's value that is no number
    outOfRange,         // a number option's value past the 64-bit range
};

// The category of FlagError and the message of each value, in order.
constexpr auto errorTexts(FlagError) {
    return sys::ErrorTexts{"flag",
                           {"help requested", "bad flag syntax", "flag provided but not defined",
                            "flag needs an argument", "parse error", "value out of range"}};
}
using sys::make_error_code;

// The argument that parsing stopped at, as the error line quotes it.
struct BadArgument {
    std::string argument;  // as typed, dashes included
    std::string name;      // the option's name, without dashes or value
    std::string value;     // the value given to it, for the errors about values
};

// The line that tells a user why the options were refused (any error but helpRequested),
// without its newline: "flag needs an argument: -listen".
std::string errorLine(std::error_code error, const BadArgument& at);

// Options bound to variables: parsing writes each value into its variable, and the usage
// listing shows, as the default, the value a variable held when it was bound.
class FlagSet {
public:
    void string(std::string name, std::string* target, std::string help);
    void int64(std::string name, std::int64_t* target, std::string help);

    // Reads the options that follow the program name, writing each value into its variable.
    // Parsing stops at the first non-option. On an error, at says which argument it was.
    std::error_code parse(const std::vector<std::string>& args, BadArgument& at) const;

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

// Reads a signed 64-bit integer: sign, 0x/0o/0b or leading-0 bases, single underscores between
// digits. As std::from_chars: std::errc::invalid_argument for a text that is no number,
// std::errc::result_out_of_range for one past the range, and out left as it was on either.
std::error_code parseInt(std::string_view text, std::int64_t& out);

// The string in double quotes, with backslash escapes for quotes, backslashes and non-printable bytes.
std::string quote(std::string_view text);

}  // namespace cli
