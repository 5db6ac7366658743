// Whole writes and copies between descriptors, retried across interruptions and short counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "sys/fd.hpp"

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

// Sets the device to writing the dirty pages of size bytes at offset in the file open as fd, and
// returns without waiting for them: a later flush then has less to wait for. A hint: failures
// are ignored.
void startWriteback(int fd, std::uint64_t offset, std::uint64_t size);

// Waits until the data of the file open as fd (and the size that reaches it) is on the device.
std::error_code flushData(int fd);

// A descriptor for reading the directory open as dirFd (O_PATH suffices), which flushDirectory
// needs: opened ahead, so that a flush after files were named needs no descriptor of its own. A
// directory this process may not read gives no descriptor and no error: it cannot be flushed, and
// there is nothing more to be done for it.
std::error_code openForFlush(int dirFd, Fd& out);

// Waits until the entries of the directory open for reading as fd are on the device. No
// descriptor (-1: a directory this process may not read), or a file system that cannot flush
// directories at all (EINVAL), is left as it is; any other error is a failure, EROFS included:
// ext4 gives it when its journal aborted after an I/O error, and the names are not on the device.
std::error_code flushDirectory(int fd);

// flushDirectory, shared among concurrent callers: a caller waits for a flush of the directory
// that began after it came (so it covers every name the caller made before), and one flush
// serves all who came before it began. Blocks the calling thread meanwhile.
std::error_code flushDirectoryShared(int fd);

// A seam for tests: every flush, and every naming of a staged file, is first shown to the hook,
// which may fail it with an error of its own (the call itself is then not made). Set only while
// no other thread is naming or flushing.
namespace seam {
enum class Call { flushData, flushDirectory, publish, replace };
using Hook = std::error_code (*)(Call call, int fd);
void setHook(Hook hook);
std::error_code observe(Call call, int fd);
}  // namespace seam

}  // namespace sys
