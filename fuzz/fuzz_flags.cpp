// Feeds the option parser argument vectors split from the input at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/flags.hpp"
#include "options.hpp"

// Traps if a parse error other than a help request yields an empty error line; parseInt and quote
// run with their results ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Starting with one empty argument keeps args.back() valid from the first byte; bytes "a",
    // NUL, "b", NUL give "a", "b" and "".
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    web::Settings settings;
    cli::BadArgument bad;
    auto error = dropwell::options(settings).parse(args, bad);
    if (error && error != cli::FlagError::helpRequested && cli::errorLine(error, bad).empty()) __builtin_trap();
    std::int64_t number = 0;
    (void)cli::parseInt(args[0], number);
    cli::quote(args[0]);
    return 0;
}
