// Percent-encoding of query values and paths with lowercase hexadecimal.
#include "http/urlencode.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace http {
namespace {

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

std::string queryEncode(std::string_view text) {
    return percentEncode(text, isUnreserved, lowerHex);
}

std::string pathEncode(std::string_view text) {
    return percentEncode(
        text, [](unsigned char c) { return isUnreserved(c) || pathSubDelim(c); }, lowerHex);
}

std::string randomHex(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return {};
        got += static_cast<std::size_t>(r);
    }
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : bytes) {
        out += lowerHex[b >> 4];
        out += lowerHex[b & 15];
    }
    return out;
}

}  // namespace http
