// Option parsing, integer values, quoting and the usage listing.
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include "cli/default_dir.hpp"
#include "options.hpp"

namespace {

using cli::FlagError;

// The program's options parsed into fresh settings, with the error line a refusal prints.
struct Parsed {
    std::error_code error;
    std::string message;
    web::Settings settings;
};
// The settings are filled in place through the reference given to options, so they are read from p
// afterwards and not from what the parser returns.
Parsed parse(const std::vector<std::string>& args) {
    Parsed p{};
    // The parser fills bad with the argument it refused, and errorLine needs it beside the code to
    // name the flag and the value.
    cli::BadArgument bad;
    p.error = dropwell::options(p.settings).parse(args, bad);
    // Help has no error line to print, so its message stays empty like that of a success, and the
    // help rows expect "".
    if (p.error && p.error != FlagError::helpRequested) p.message = cli::errorLine(p.error, bad);
    return p;
}

TEST(ParseInt, ReadsEveryNotationAndRefusesTheRest) {
    // Two error codes are equal only when both value and category agree, so parseInt has to return
    // codes of the generic category to match these.
    const auto parseError = std::make_error_code(std::errc::invalid_argument);
    const auto outOfRange = std::make_error_code(std::errc::result_out_of_range);
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
        std::error_code error;
    } cases[] = {
        {"0x100", 256, {}},
        {"0X1f", 31, {}},
        {"010", 8, {}},
        {"0o17", 15, {}},
        {"0b101", 5, {}},
        {"1_000", 1000, {}},
        {"0x_ff", 255, {}},
        {"-1", -1, {}},
        {"+42", 42, {}},
        {"0", 0, {}},
        {"-0", 0, {}},
        {"9223372036854775807", INT64_MAX, {}},
        {"-9223372036854775808", INT64_MIN, {}},
        {"9223372036854775808", std::nullopt, outOfRange},
        {"-9223372036854775809", std::nullopt, outOfRange},
        {"0x8000000000000000", std::nullopt, outOfRange},
        {"08", std::nullopt, parseError},
        {"1e6", std::nullopt, parseError},
        {"10MB", std::nullopt, parseError},
        {"", std::nullopt, parseError},
        {"-", std::nullopt, parseError},
        {"0x", std::nullopt, parseError},
        {"_1", std::nullopt, parseError},
        {"1_", std::nullopt, parseError},
        {"1__0", std::nullopt, parseError},
        {"1.5", std::nullopt, parseError},
        {" 1", std::nullopt, parseError},
    };
    for (const auto& c : cases) {
        // A refused text leaves the variable as it was.
        std::int64_t value = 12345;
        EXPECT_EQ(cli::parseInt(c.text, value), c.error) << c.text;
        // For a refused text the expected value falls back to the starting 12345. No accepted row
        // yields that number, so a parseInt that reported success without writing would fail here
        // too.
        EXPECT_EQ(value, c.value.value_or(12345)) << c.text;
    }
}

TEST(Parse, OptionSyntax) {
    using enum cli::FlagError;
    struct Case {
        std::vector<std::string> args;
        std::error_code error;
        std::string listen, dir, token;
        std::int64_t maxUpload;
        std::string message;
    } cases[] = {
        {{}, {}, "0.0.0.0:8088", "", "", 104857600, ""},
        {{"--listen", ":9000", "-dir=/d", "-token="}, {}, ":9000", "/d", "", 104857600, ""},
        {{"-listen", ":9000", "extra", "-token", "x"}, {}, ":9000", "", "", 104857600, ""},
        {{"-listen", ":9000", "--", "-token", "x"}, {}, ":9000", "", "", 104857600, ""},
        {{"-", "-token", "x"}, {}, "0.0.0.0:8088", "", "", 104857600, ""},
        {{"", "-token", "x"}, {}, "0.0.0.0:8088", "", "", 104857600, ""},
        {{"-dir", "-listen"}, {}, "0.0.0.0:8088", "-listen", "", 104857600, ""},
        {{"-token", "a", "-token", "b"}, {}, "0.0.0.0:8088", "", "b", 104857600, ""},
        {{"-token=a=b"}, {}, "0.0.0.0:8088", "", "a=b", 104857600, ""},
        {{"-max-upload", "-1"}, {}, "0.0.0.0:8088", "", "", -1, ""},
        {{"-h"}, helpRequested, "", "", "", 0, ""},
        {{"--help"}, helpRequested, "", "", "", 0, ""},
        {{"-help=1"}, helpRequested, "", "", "", 0, ""},
        {{"---x"}, badSyntax, "", "", "", 0, "bad flag syntax: ---x"},
        {{"-=x"}, badSyntax, "", "", "", 0, "bad flag syntax: -=x"},
        {{"--nope"}, undefined, "", "", "", 0, "flag provided but not defined: -nope"},
        {{"-Dir", "x"}, undefined, "", "", "", 0, "flag provided but not defined: -Dir"},
        {{"-token", "x", "-listen"}, missingValue, "", "", "", 0, "flag needs an argument: -listen"},
        {{"-max-upload", "08"}, parseError, "", "", "", 0, "invalid value \"08\" for flag -max-upload: parse error"},
        {{"-max-upload="}, parseError, "", "", "", 0, "invalid value \"\" for flag -max-upload: parse error"},
        {{"-max-upload=9223372036854775808"},
         outOfRange,
         "",
         "",
         "",
         0,
         "invalid value \"9223372036854775808\" for flag -max-upload: value out of range"},
    };
    // "extra", "--", "-" and "" each end option parsing without an error, so a -token after them
    // leaves the token empty. A string option takes the next argument even if it looks like an
    // option: -dir -listen sets dir to "-listen". With an attached value the split is at the first
    // equals sign, so -token=a=b gives "a=b".
    for (const auto& c : cases) {
        auto r = parse(c.args);
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        // A wrong outcome ends the whole test, since the message and settings that follow would
        // mean nothing.
        ASSERT_EQ(r.error, c.error) << label;
        EXPECT_EQ(r.message, c.message) << label;
        // A refused command line may have stored some options before the bad one, as -token x
        // stands ahead of the -listen that lacks its value, so its settings are not checked.
        if (c.error) continue;
        EXPECT_EQ(r.settings.listen, c.listen) << label;
        EXPECT_EQ(r.settings.dir, c.dir) << label;
        EXPECT_EQ(r.settings.token, c.token) << label;
        EXPECT_EQ(r.settings.maxUpload, c.maxUpload) << label;
    }
}

TEST(Usage, ListsTheOptionsInOrderWithTheirDefaults) {
    web::Settings defaults;
    // Options are listed by name: dir, listen, max-upload, token. A string default is quoted and
    // an integer one is bare, while dir and token have empty defaults and so show none.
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
    for (const auto& c : cases) EXPECT_EQ(cli::quote(c.in), c.out) << c.in;
}

TEST(DefaultDir, CleansTheHomeJoinAndFallsBackWithoutHome) {
    EXPECT_EQ(cli::defaultDir("/home/u"), "/home/u/dropwell");
    EXPECT_EQ(cli::defaultDir("/home/u/"), "/home/u/dropwell");
    // Cleaning drops the doubled slash and the dot and cancels x against the two dots after it, so
    // /home/u remains ahead of dropwell.
    EXPECT_EQ(cli::defaultDir("/home//u/./x/.."), "/home/u/dropwell");
    EXPECT_EQ(cli::defaultDir("/"), "/dropwell");
    EXPECT_EQ(cli::defaultDir(""), "./dropwell");
    EXPECT_EQ(cli::defaultDir(nullptr), "./dropwell");
}

}  // namespace
