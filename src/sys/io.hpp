// Whole writes and copies between descriptors, retried across interruptions and short counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace sys {

// Writes all of data at the descriptor's position.
std::error_code writeAll(int fd, std::string_view data);

// Writes all of data at offset; written counts the bytes that made it, also on an error.
std::error_code pwriteAll(int fd, std::string_view data, std::uint64_t offset, std::uint64_t& written);

// Reads up to size bytes at offset, stopping early only at the end of the file or on an error;
// gives the bytes read, which are valid also on an error.
std::size_t preadAll(int fd, char* buf, std::size_t size, std::uint64_t offset, std::error_code& error);

// Copies size bytes from offset in `in` to the current position of `out`: in the kernel where it
// can, through a buffer where it cannot. Input shorter than size is an I/O error.
std::error_code copyRange(int in, std::uint64_t offset, std::uint64_t size, int out);

}  // namespace sys
