// Range header parsing on arbitrary input: every range it gives lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/ranges.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view value(reinterpret_cast<const char*>(data), size);
    for (std::uint64_t fileSize : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{4096},
                                   std::uint64_t{1} << 40, std::uint64_t{9223372036854775807}}) {
        auto ranges = files::parseRange(value, fileSize);
        if (!ranges) continue;  // an error carries no ranges
        for (const auto& r : *ranges)
            if (r.length == 0 || r.start >= fileSize || r.length > fileSize - r.start) std::abort();
        (void)files::totalLength(*ranges);
    }
    return 0;
}
