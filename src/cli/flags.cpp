// Option parsing with the exact messages and usage listing users of the program see.
#include "cli/flags.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace cli {
namespace {

// Letters of either case give 10 to 35 and other characters 99, so the caller's single test
// against the base refuses both a digit too large for it and a character that is no digit.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoresOk(std::string_view s) {
    char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x' || p == 'o' || p == 'b') {
            i = 2;
            // The prefix counts as a digit, so "0x_1f" passes.
            saw = '0';
            hex = p == 'x';
        }
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        bool digit = (c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
        if (digit) {
            saw = '0';
        } else if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
        } else {
            if (saw == '_') return false;
            saw = '!';
        }
    }
    // An underscore still pending here has no digit after it, as in "1_"; "_1" and "1__2" have
    // already failed in the loop.
    return saw != '_';
}

}  // namespace

std::error_code parseInt(std::string_view text, std::int64_t& out) {
    const auto parseError = std::make_error_code(std::errc::invalid_argument);
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return parseError;

    unsigned base = 10;
    if (s[0] == '0') {
        // At least one character must follow the prefix. A bare "0x" falls through to the octal
        // branch, which refuses the "x" as a digit.
        if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
            base = 16, s.remove_prefix(2);
        } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
            base = 8, s.remove_prefix(2);
        } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
            base = 2, s.remove_prefix(2);
        } else {
            // A leading 0 means octal: "010" is 8, and "08" is a parse error.
            base = 8, s.remove_prefix(1);
            if (s.empty()) {  // a lone "0"
                out = 0;
                return {};
            }
        }
    }

    // The magnitude may reach 2^63 for a negative number.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    std::uint64_t n = 0;
    bool overflow = false, sawUnderscore = false, sawDigit = false;
    for (char c : s) {
        if (c == '_') {
            sawUnderscore = true;
            continue;
        }
        unsigned d = static_cast<unsigned>(digitValue(c));
        if (d >= base) return parseError;
        sawDigit = true;
        // The scan goes on after an overflow because a bad character further on takes precedence:
        // twenty nines and a "z" are a parse error, not a value out of range.
        if (overflow) continue;
        // Tests n * base + d > limit without letting the product wrap. In base 10, n =
        // 922337203685477580 can still take a 7 but not an 8; for a negative number the limit is
        // one higher and the 8 fits.
        if (n > (limit - d) / base) {
            overflow = true;
            continue;
        }
        n = n * base + d;
    }
    if (!sawDigit) return parseError;
    // Takes the original text, since s has lost the prefix that allows an underscore before the
    // first digit.
    if (sawUnderscore && !underscoresOk(text)) return parseError;
    if (overflow) return std::make_error_code(std::errc::result_out_of_range);
    // Negating while unsigned reaches -2^63, whose magnitude does not fit a positive std::int64_t.
    out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
    return {};
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    char hex[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Each case with a short escape continues the for loop with the next byte; only default
        // breaks out to the range tests below.
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        // Takes control characters without a short escape, so 0x1b becomes \x1b, and bytes that
        // cannot begin a UTF-8 sequence: 0x80 to 0xc1 and those above 0xf4.
        if (c < 0x80 || c < 0xc2 || c > 0xf4) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            continue;
        }
        // A multi-byte UTF-8 sequence passes when well formed; C1 controls are escaped.
        std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        // The length test guards the loop after it, so a sequence cut off by the end of the text
        // is never read past that end.
        bool valid = i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        // Only the lead byte is escaped; the bytes after it are examined afresh, so 0xe2 followed
        // by "A" gives \xe2A.
        if (!valid) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            continue;
        }
        if (len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            out += hex;
        } else {
            out.append(text.substr(i, len));
        }
        i += len - 1;
    }
    out += '"';
    return out;
}

void FlagSet::string(std::string name, std::string* target, std::string help) {
    // The default is formatted now, before parse can overwrite the variable. The pointer is kept,
    // so the variable must outlive every later parse.
    add({std::move(name), std::move(help), target->empty() ? "" : quote(*target), target, nullptr});
}

void FlagSet::int64(std::string name, std::int64_t* target, std::string help) {
    add({std::move(name), std::move(help), *target == 0 ? "" : std::to_string(*target), nullptr, target});
}

void FlagSet::add(Flag flag) {
    // lower_bound puts a new option ahead of one with an equal name, so find, which returns the
    // first match, gives the one defined last.
    auto at = std::lower_bound(flags_.begin(), flags_.end(), flag.name,
                               [](const Flag& f, const std::string& name) { return f.name < name; });
    flags_.insert(at, std::move(flag));
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
    for (const auto& f : flags_)
        if (f.name == name) return &f;
    return nullptr;
}

std::string FlagSet::usage(std::string_view program) const {
    std::string out = "Usage of " + std::string(program) + ":\n";
    for (const auto& f : flags_) {
        out += "  -" + f.name + (f.text ? " string" : " int") + "\n    \t" + f.help;
        if (!f.defaultText.empty()) out += " (default " + f.defaultText + ")";
        out += "\n";
    }
    return out;
}

// Values are stored as they are read, so when an option fails, those before it have already
// changed their variables.
std::error_code FlagSet::parse(const std::vector<std::string>& args, BadArgument& at) const {
    auto fail = [&at](FlagError error, std::string_view arg, std::string_view name, std::string_view value) {
        at = {std::string(arg), std::string(name), std::string(value)};
        return make_error_code(error);
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" is a non-option too and ends the parsing.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options
        }
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail(FlagError::badSyntax, arg, {}, {});

        // Kept optional to tell "-name=", which gives an empty value, from "-name", which takes
        // the next argument.
        std::optional<std::string_view> value;
        // Only the first "=" splits: "-a=b=c" gives option a the value "b=c".
        if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Flag* flag = find(name);
        if (!flag) {
            if (name == "h" || name == "help") return fail(FlagError::helpRequested, arg, name, {});
            return fail(FlagError::undefined, arg, name, {});
        }
        if (!value) {
            if (i + 1 >= args.size()) return fail(FlagError::missingValue, arg, name, {});
            // The next argument is the value whatever it looks like, so "-n -5" passes -5 to n,
            // and even "--" would be consumed here.
            value = args[++i];
        }
        // string() and int64() each set just one of the two pointers, so a null text means that
        // number is set.
        if (flag->text) {
            *flag->text = *value;
        } else if (auto error = parseInt(*value, *flag->number)) {
            return fail(error == std::errc::result_out_of_range ? FlagError::outOfRange : FlagError::parseError, arg,
                        name, *value);
        }
    }
    return {};
}

std::string errorLine(std::error_code error, const BadArgument& at) {
    // A syntax error is found before any name is split off, so the line shows the whole argument
    // instead.
    if (error == FlagError::badSyntax) return error.message() + ": " + at.argument;
    if (error == FlagError::parseError || error == FlagError::outOfRange)
        return "invalid value " + quote(at.value) + " for flag -" + at.name + ": " + error.message();
    return error.message() + ": -" + at.name;
}

}  // namespace cli
