// Feeds path cleaning, target splitting and path escaping; a cleaned request path must be rooted
// and free of "." and ".." elements, and cleaning it again must change nothing; an escaped path
// must decode to the path itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/target.hpp"
#include "text/escape.hpp"
#include "text/path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string clean = text::cleanRequestPath(text);
    if (clean.empty() || clean[0] != '/') __builtin_trap();
    if (text::cleanRequestPath(clean) != clean) __builtin_trap();
    if (clean.find("/../") != std::string::npos || clean.find("/./") != std::string::npos) __builtin_trap();
    if (clean.find("//") != std::string::npos) __builtin_trap();
    if (text::percentDecode(text::percentEncode(text, text::isPathSafe, text::HexCase::upper), false) != text)
        __builtin_trap();
    if (text::percentDecode(text::percentEncode(text, text::isLinkPathSafe, text::HexCase::lower), false) != text)
        __builtin_trap();
    text::cleanPath(text);
    http::Request req;
    server::parseTarget("GET", text, req);
    server::parseTarget("CONNECT", text, req);
    return 0;
}
