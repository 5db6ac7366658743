// Content type sniffing for a resource whose type nobody declared: the WHATWG rules for an
// unknown type (scriptable types allowed), over the first bytes of the resource.
#pragma once

#include <cstddef>
#include <string_view>

namespace files {

// How many leading bytes the rules look at.
inline constexpr std::size_t sniffLength = 512;

// The type of data (only its first sniffLength bytes count): a matched signature, else
// "text/plain; charset=utf-8" for data without binary bytes, else "application/octet-stream".
std::string_view sniffContentType(std::string_view data);

}  // namespace files
