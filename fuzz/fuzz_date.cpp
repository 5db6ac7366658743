// HTTP date parsing on arbitrary input: a date it accepts formats back to a date it accepts again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto t = text::parseHttpDate(text);
    if (!t) return 0;
    // Every accepted date lies between years 0 and 9999.
    if (*t < -62167219200 || *t > 253402300799) std::abort();
    if (*t >= 0) {
        auto again = text::parseHttpDate(text::formatHttpDate(*t));
        if (!again || *again != *t) std::abort();
    }
    return 0;
}
