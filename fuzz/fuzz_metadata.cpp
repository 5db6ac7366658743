// Feeds the Upload-Metadata parser of resumable uploads, and base64 decoding under it, with
// arbitrary header values. Every key it gives is one a client could have sent; no value is longer
// than its encoding allows.
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/resumable.hpp"
#include "text/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    if (auto decoded = text::decodeBase64(raw); decoded && decoded->size() > raw.size() / 4 * 3 + 2) __builtin_trap();
    auto pairs = store::parseMetadata(raw);
    if (!pairs) return 0;
    for (const auto& [key, value] : *pairs) {
        if (key.empty() || key.find_first_of(" ,") != std::string::npos) __builtin_trap();
        if (value.size() > raw.size()) __builtin_trap();
    }
    return 0;
}
