// Hexadecimal text: percent-encoding for the links a program writes itself (a query value and a
// path, with lowercase hexadecimal, so that any byte of a name or a token survives the trip
// through a browser).
#pragma once

#include <string>
#include <string_view>

namespace http {

// Letters, digits and - . _ ~: the bytes no URL encoding changes.
inline bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Percent-encodes every byte that `pass` refuses, with the given hexadecimal digits.
template <typename Pass>
std::string percentEncode(std::string_view text, Pass pass, const char (&hex)[17]) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (pass(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

inline constexpr char lowerHex[] = "0123456789abcdef";
inline constexpr char upperHex[] = "0123456789ABCDEF";

// Passes letters, digits and - . _ ~; every other byte becomes "%" and two lowercase hex digits.
std::string queryEncode(std::string_view text);

// Like queryEncode, but also passes ! $ & * + , / : ; = @ [ ]. "%", "?" and "#" are always
// encoded, so the decoded path is the text itself and nothing of it is taken for a query or fragment.
std::string pathEncode(std::string_view text);

}  // namespace http
