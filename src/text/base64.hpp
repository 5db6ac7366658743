// Base64 (the standard alphabet) decoding, for values that clients send encoded in header fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// The bytes that encoded stands for: standard alphabet, padded with '=' to a multiple of four or
// not padded at all. Nothing when it is not such an encoding (a stray byte, padding inside, a
// length no encoding has, bits left over in the last character).
std::optional<std::string> decodeBase64(std::string_view encoded);

}  // namespace text
