// The operating system's random source, for tokens, boundaries and temporary names.
#include "sys/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace sys {

// Draws bytes from getrandom until the buffer is full and spells them as hexadecimal text.
// randomHex relies on the result of randomBytes, so a failure part way gives no partial text.
bool randomBytes(void* out, std::size_t n) {
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(bytes + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::string randomHex(std::size_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::vector<unsigned char> bytes(n);
    if (!randomBytes(bytes.data(), n)) return {};
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : bytes) {
        // High half first, so the byte 0x3f becomes "3f".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace sys
