// Files created without a name in a directory (O_TMPFILE) and named only once whole, so that
// no half-written file ever shows under a name, and a crash leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>
#include <type_traits>

#include "sys/fd.hpp"

namespace sys {

// The kinds of reason an unnamed file could not be made, as error conditions a creation's error
// is tested against: file.error() == UnnamedFailure::unsupported. An error that matches none is a
// failure of any other kind. What each caller does instead is its own choice.
enum class UnnamedFailure {
    unsupported = 1,  // the file system has no unnamed files
    noDescriptors,    // the process or the system is out of descriptors
    refused,          // the directory takes no new file from this process (permissions)
};

const std::error_category& unnamedFailureCategory();
std::error_condition make_error_condition(UnnamedFailure failure);

class UnnamedFile {
public:
    UnnamedFile() = default;

    // A new unnamed file, open for reading and writing, in the directory at path dir.
    static UnnamedFile create(const std::string& dir, mode_t mode);
    // The same, in the directory open as dirFd (O_PATH suffices).
    static UnnamedFile createAt(int dirFd, mode_t mode);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // What went wrong creating it; compare with UnnamedFailure for its kind.
    std::error_code error() const { return error_; }

    // Gives the file the name `name` in the directory dirFd. Fails with EEXIST when anything at
    // all has that name (a file, a directory, a dangling symbolic link): nothing is replaced, and
    // no link is followed. The file stays open, so it can be tried under another name.
    std::error_code link(int dirFd, const std::string& name) const;

    void close() { fd_.reset(); }

    // For tests: every creation fails as on a file system without unnamed files. The environment
    // variable DROPWELL_NO_UNNAMED_FILES, read at the first creation, sets the same.
    static void setUnavailable(bool off);

private:
    static UnnamedFile open(int dirFd, const char* path, mode_t mode);

    Fd fd_;
    std::error_code error_;
    mutable int viaProc_ = -1;  // whether /proc/self/fd can name the file: -1 until first asked
};

}  // namespace sys

template <>
struct std::is_error_condition_enum<sys::UnnamedFailure> : std::true_type {};
