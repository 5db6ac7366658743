// Percent-encoding of query values and paths with lowercase hexadecimal.
#include "http/urlencode.hpp"

namespace http {
namespace {

// Quotes and parentheses are missing here, so pathEncode escapes them: "(" becomes "%28".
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

}  // namespace

// A space becomes "%20", not "+", and a slash is escaped too: "a b/c" gives "a%20b%2fc".
std::string queryEncode(std::string_view text) {
    return percentEncode(text, isUnreserved, lowerHex);
}

// Slashes stay as separators, so "a b/c?" gives "a%20b/c%3f".
std::string pathEncode(std::string_view text) {
    return percentEncode(
        text, [](unsigned char c) { return isUnreserved(c) || pathSubDelim(c); }, lowerHex);
}

}  // namespace http
