// Files created without a name in a directory (O_TMPFILE) and named only once whole, so that
// no half-written file ever shows under a name, and a crash leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>

#include "sys/fd.hpp"

namespace sys {

// Why an unnamed file could not be had; what each caller does instead is its own choice.
enum class UnnamedLack {
    none,           // created
    unsupported,    // the file system has no unnamed files
    noDescriptors,  // the process or the system is out of descriptors
    refused,        // the directory takes no new file from this process (permissions)
    failed,         // any other error
};

class UnnamedFile {
public:
    UnnamedFile() = default;

    // A new unnamed file, open for reading and writing, in the directory at path dir.
    static UnnamedFile create(const std::string& dir, mode_t mode);
    // The same, in the directory open as dirFd (O_PATH suffices).
    static UnnamedFile createAt(int dirFd, mode_t mode);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // What went wrong creating it: the kind, and the error itself.
    UnnamedLack lack() const { return lack_; }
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
    UnnamedLack lack_ = UnnamedLack::failed;
    std::error_code error_;
    mutable int viaProc_ = -1;  // whether /proc/self/fd can name the file: -1 until first asked
};

}  // namespace sys
