// Feeds path cleaning, target splitting and path escaping; a cleaned request path must be rooted
// and free of "." and ".." elements, and cleaning it again must change nothing; an escaped path
// must decode to the path itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/escape.hpp"
#include "http/path.hpp"
#include "http/urlencode.hpp"
#include "http/target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string clean = http::cleanRequestPath(text);
    if (clean.empty() || clean[0] != '/') __builtin_trap();
    if (http::cleanRequestPath(clean) != clean) __builtin_trap();
    if (clean.find("/../") != std::string::npos || clean.find("/./") != std::string::npos) __builtin_trap();
    if (clean.find("//") != std::string::npos) __builtin_trap();
    if (http::percentDecode(http::escapePath(text), false) != text) __builtin_trap();
    if (http::percentDecode(http::pathEncode(text), false) != text) __builtin_trap();
    http::cleanPath(text);
    http::Request req;
    http::parseTarget("GET", text, req);
    http::parseTarget("CONNECT", text, req);
    return 0;
}
