// Percent-encoding of query values and paths with lowercase hexadecimal.
#include "http/urlencode.hpp"

namespace http {
namespace {

constexpr char lowerHex[] = "0123456789abcdef";

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool pathSubDelim(unsigned char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '*':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
        case '[':
        case ']':
            return true;
        default:
            return false;
    }
}

template <typename Pass>
std::string encode(std::string_view text, Pass pass) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (pass(c)) {
            out += ch;
        } else {
            out += '%';
            out += lowerHex[c >> 4];
            out += lowerHex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string queryEncode(std::string_view text) {
    return encode(text, unreserved);
}

std::string pathEncode(std::string_view text) {
    return encode(text, [](unsigned char c) { return unreserved(c) || pathSubDelim(c); });
}

}  // namespace http
