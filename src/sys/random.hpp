// The operating system's random source, for tokens, boundaries and temporary names.
#pragma once

#include <cstddef>
#include <string>

namespace sys {

// Fills the n bytes at out from the OS random source; false when it fails.
bool randomBytes(void* out, std::size_t n);

// n bytes from the OS random source as 2n lowercase hexadecimal characters; "" when it fails.
std::string randomHex(std::size_t n);

}  // namespace sys
