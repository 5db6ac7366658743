// Option parsing, integer values, quoting and the usage listing.
#include <gtest/gtest.h>

#include "cli/default_dir.hpp"
#include "cli/flags.hpp"
#include "options.hpp"

namespace {

using Kind = cli::FlagSet::Result::Kind;

// The program's options parsed into fresh settings.
struct Parsed {
    // Help is an outcome of its own beside ok and error, and comes with an empty message.
    Kind kind;
    std::string message;
    dropwell::Settings settings;
};
// The result carries the kind and the message but not the option values; those are written into
// p.settings, which options was given before the parsing.
Parsed parse(const std::vector<std::string>& args) {
    Parsed p{};
    auto r = dropwell::options(p.settings).parse(args);
    p.kind = r.kind;
    p.message = r.message;
    return p;
}

TEST(ParseInt, ReadsEveryNotationAndRefusesTheRest) {
    struct Case {
        const char* text;
        // Value and error exclude each other: an accepted text has a value and a null error, a
        // refused one no value and a text.
        std::optional<std::int64_t> value;
        const char* error;
    } cases[] = {
        {"0x100", 256, nullptr},
        {"0X1f", 31, nullptr},
        {"010", 8, nullptr},
        {"0o17", 15, nullptr},
        {"0b101", 5, nullptr},
        {"1_000", 1000, nullptr},
        {"0x_ff", 255, nullptr},
        {"-1", -1, nullptr},
        {"+42", 42, nullptr},
        {"0", 0, nullptr},
        {"-0", 0, nullptr},
        {"9223372036854775807", INT64_MAX, nullptr},
        {"-9223372036854775808", INT64_MIN, nullptr},
        {"9223372036854775808", std::nullopt, "value out of range"},
        {"-9223372036854775809", std::nullopt, "value out of range"},
        {"0x8000000000000000", std::nullopt, "value out of range"},
        {"08", std::nullopt, "parse error"},
        {"1e6", std::nullopt, "parse error"},
        {"10MB", std::nullopt, "parse error"},
        {"", std::nullopt, "parse error"},
        {"-", std::nullopt, "parse error"},
        {"0x", std::nullopt, "parse error"},
        {"_1", std::nullopt, "parse error"},
        {"1_", std::nullopt, "parse error"},
        {"1__0", std::nullopt, "parse error"},
        {"1.5", std::nullopt, "parse error"},
        {" 1", std::nullopt, "parse error"},
    };
    // A leading 0 means octal, so 010 is 8 and 08 has a digit outside the base. An underscore is
    // taken between digits or after a prefix, as in 0x_ff, but not doubled or at either end.
    // 0x8000000000000000 is one above INT64_MAX and is out of range instead of wrapping to a
    // negative number.
    for (const auto& c : cases) {
        auto r = cli::parseInt(c.text);
        // Comparing the optionals keeps a parsed 0 apart from no value at all.
        EXPECT_EQ(r.value, c.value) << c.text;
        // EXPECT_STREQ compares the characters and counts two null pointers as equal, which the
        // accepted rows need; EXPECT_EQ would compare addresses.
        EXPECT_STREQ(r.error, c.error) << c.text;
    }
}

TEST(Parse, OptionSyntax) {
    struct Case {
        std::vector<std::string> args;
        Kind kind;
        std::string listen, dir, token;
        std::int64_t maxUpload;
        std::string message;
    } cases[] = {
        {{}, Kind::ok, "0.0.0.0:8088", "", "", 104857600, ""},
        {{"--listen", ":9000", "-dir=/d", "-token="}, Kind::ok, ":9000", "/d", "", 104857600, ""},
        {{"-listen", ":9000", "extra", "-token", "x"}, Kind::ok, ":9000", "", "", 104857600, ""},
        {{"-listen", ":9000", "--", "-token", "x"}, Kind::ok, ":9000", "", "", 104857600, ""},
        {{"-", "-token", "x"}, Kind::ok, "0.0.0.0:8088", "", "", 104857600, ""},
        {{"", "-token", "x"}, Kind::ok, "0.0.0.0:8088", "", "", 104857600, ""},
        {{"-dir", "-listen"}, Kind::ok, "0.0.0.0:8088", "-listen", "", 104857600, ""},
        {{"-token", "a", "-token", "b"}, Kind::ok, "0.0.0.0:8088", "", "b", 104857600, ""},
        {{"-token=a=b"}, Kind::ok, "0.0.0.0:8088", "", "a=b", 104857600, ""},
        {{"-max-upload", "-1"}, Kind::ok, "0.0.0.0:8088", "", "", -1, ""},
        {{"-h"}, Kind::help, "", "", "", 0, ""},
        {{"--help"}, Kind::help, "", "", "", 0, ""},
        {{"-help=1"}, Kind::help, "", "", "", 0, ""},
        {{"---x"}, Kind::error, "", "", "", 0, "bad flag syntax: ---x"},
        {{"-=x"}, Kind::error, "", "", "", 0, "bad flag syntax: -=x"},
        {{"--nope"}, Kind::error, "", "", "", 0, "flag provided but not defined: -nope"},
        {{"-Dir", "x"}, Kind::error, "", "", "", 0, "flag provided but not defined: -Dir"},
        {{"-token", "x", "-listen"}, Kind::error, "", "", "", 0, "flag needs an argument: -listen"},
        {{"-max-upload", "08"}, Kind::error, "", "", "", 0, "invalid value \"08\" for flag -max-upload: parse error"},
        {{"-max-upload="}, Kind::error, "", "", "", 0, "invalid value \"\" for flag -max-upload: parse error"},
        {{"-max-upload=9223372036854775808"},
         Kind::error,
         "",
         "",
         "",
         0,
         "invalid value \"9223372036854775808\" for flag -max-upload: value out of range"},
    };
    // A syntax error repeats the argument as typed, ---x, while an unknown option is named with
    // one dash, so --nope is reported as -nope. Names are case-sensitive, which makes -Dir
    // unknown. An empty attached value suits a string, as in -token=, but is a parse error for the
    // integer max-upload. That option also takes -1, so parsing sets no lower limit of zero.
    for (const auto& c : cases) {
        auto r = parse(c.args);
        // The empty argument list has no first element to name, hence the substitute.
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        ASSERT_EQ(r.kind, c.kind) << label;
        EXPECT_EQ(r.message, c.message) << label;
        // Help and error rows hold fillers for the settings, so these are compared after success
        // alone.
        if (c.kind != Kind::ok) continue;
        EXPECT_EQ(r.settings.listen, c.listen) << label;
        EXPECT_EQ(r.settings.dir, c.dir) << label;
        EXPECT_EQ(r.settings.token, c.token) << label;
        EXPECT_EQ(r.settings.maxUpload, c.maxUpload) << label;
    }
}

TEST(Usage, ListsTheOptionsInOrderWithTheirDefaults) {
    dropwell::Settings defaults;
    EXPECT_EQ(dropwell::options(defaults).usage("./tavik-dropwell"),
              "Usage of ./tavik-dropwell:\n"
              "  -dir string\n"
              "    \tstorage directory\n"
              "  -listen string\n"
              "    \tlisten address (default \"0.0.0.0:8088\")\n"
              "  -max-upload int\n"
              "    \tmax upload size bytes (default 104857600)\n"
              "  -token string\n"
              "    \taccess token (random if empty)\n");
}

TEST(Quote, EscapesQuotesBackslashesAndNonPrintables) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"10MB", "\"10MB\""},         {"a\"b\\c", "\"a\\\"b\\\\c\""}, {"\t\n\x01\x7f", "\"\\t\\n\\x01\\x7f\""},
        {"\xc3\xa9", "\"\xc3\xa9\""}, {"\xff", "\"\\xff\""},
    };
    // Bytes C3 A9 form valid UTF-8 and pass unchanged, but a lone FF does not and becomes \xff.
    // Tab and newline have short escapes, 01 and 7F the hex form.
    for (const auto& c : cases) EXPECT_EQ(cli::quote(c.in), c.out) << c.in;
}

TEST(DefaultDir, CleansTheHomeJoinAndFallsBackWithoutHome) {
    EXPECT_EQ(cli::defaultDir("/home/u"), "/home/u/dropwell");
    EXPECT_EQ(cli::defaultDir("/home/u/"), "/home/u/dropwell");
    EXPECT_EQ(cli::defaultDir("/home//u/./x/.."), "/home/u/dropwell");
    EXPECT_EQ(cli::defaultDir("/"), "/dropwell");
    EXPECT_EQ(cli::defaultDir(""), "./dropwell");
    // std::getenv gives a null pointer for an unset variable, so null has to be accepted and
    // treated like an empty home.
    EXPECT_EQ(cli::defaultDir(nullptr), "./dropwell");
}

}  // namespace
