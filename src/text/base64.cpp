// Base64 decoding.
#include "text/base64.hpp"

namespace text {
namespace {

// The six bits a character stands for, or -1.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view encoded) {
    if (encoded.size() % 4 == 0 && !encoded.empty()) {
        // Padding only at the end, at most two characters of it.
        std::size_t pad = 0;
        while (pad < 2 && encoded[encoded.size() - 1 - pad] == '=') ++pad;
        encoded.remove_suffix(pad);
    }
    if (encoded.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(encoded.size() / 4 * 3 + 2);
    unsigned bits = 0;
    int held = 0;
    for (char c : encoded) {
        const int v = sextet(c);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // What is left must be the zero bits that fill the last character.
    if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace text
