// Opening, creating, renaming and removing files and directories, and reading their status: each
// with the flags its callers rely on, so that no caller spells a system call of its own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "sys/fd.hpp"
#include "sys/result.hpp"

namespace sys {

// A descriptor with the status read right after opening it.
struct OpenedFile {
    Fd fd;
    struct stat st {};
};

// Opens whatever is at path (a symbolic link followed) for reading, and reads its status at once.
// Non-blocking, so that a named pipe without a writer cannot hold the caller, and never taken as
// the controlling terminal. Nothing stays open when the status read fails.
Result<OpenedFile> openForReading(const std::string& path);

// Opens the regular file at path (a symbolic link followed) for reading, without waiting for a
// named pipe's writer. Anything but a regular file is refused with EINVAL, and nothing stays open.
Result<OpenedFile> openRegular(const std::string& path);

// Opens the regular file at path for writing without truncating it, creating it with mode (less
// the umask) when absent. A symbolic link at path is not followed (ELOOP), and anything but a
// regular file is refused with EINVAL; nothing stays open on a refusal.
Result<Fd> openRegularForWriting(const std::string& path, mode_t mode);

// A handle on the directory at path to name files relative to (O_PATH), which needs no permission
// to read the directory.
Result<Fd> openDirectoryHandle(const std::string& path);

// Creates name (relative to the directory open as dirFd, or AT_FDCWD) for writing. Fails with
// EEXIST when anything at all has the name; a symbolic link there is never followed.
Result<Fd> createExclusive(int dirFd, const std::string& name, mode_t mode);

// A second descriptor for what fd is open as: it holds a place among the process's descriptors.
Result<Fd> duplicate(int fd);

// Removes the file name (relative to dirFd, or AT_FDCWD).
std::error_code removeFile(int dirFd, const std::string& name);

// Removes name (relative to dirFd) only while it still is the file whose status is st, so that
// what someone else put there since is left alone. A link there is never followed.
std::error_code removeFileIfSame(int dirFd, const std::string& name, const struct stat& st);

// Renames from to to within the directory open as dirFd, replacing what to names.
std::error_code renameWithin(int dirFd, const std::string& from, const std::string& to);

// Cuts or extends the file open as fd to size bytes.
std::error_code truncateTo(int fd, std::uint64_t size);

// Gives the file open as fd the permission bits of the regular file name in dirFd (a symbolic link
// followed), so that a file taking its place keeps them. Where no regular file has the name,
// nothing is done; an error only when the bits cannot be set.
std::error_code copyPermissions(int dirFd, const std::string& name, int fd);

// Makes the file open as target hold exactly the bytes of the file open as source, in place: the
// target keeps its identity, links and permission bits. The target's position must be its start.
std::error_code replaceContents(int target, int source);

// What the status of a file says of which file it is and of what it holds: every write, truncation,
// change of mode or owner, and every new file at a name shows in it (the change time moves on).
struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::uint32_t mode = 0, owner = 0, group = 0;
    std::int64_t modifiedSec = 0, changedSec = 0;
    std::uint32_t modifiedNsec = 0, changedNsec = 0;

    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const struct stat& st);

// The stamp of whatever is at path (a symbolic link followed), read by one statx that asks a
// network file system's server rather than its cache of attributes.
std::error_code stampAt(const std::string& path, FileStamp& out);

enum class PathKind {
    none,       // nothing this process can see
    directory,  //
    other,      // anything else
};

enum class Links { followed, notFollowed };

// What is at path; with Links::notFollowed a symbolic link counts as other, whatever it points to.
PathKind pathKind(const std::string& path, Links links);

// The process's soft limit on open descriptors (RLIMIT_NOFILE); 1024 when it cannot be read.
std::uint64_t descriptorLimit();

// The descriptors the process has open now, from /proc/self/fd; 0 when that cannot be read.
std::uint64_t openDescriptors();

// Creates the directory path with mode (less the umask); its parent must exist.
std::error_code makeDirectory(const std::string& path, mode_t mode);

// Creates the directory path and every missing parent, as mkdir -p does; a directory already there
// (or a symbolic link to one) is success. On an error, failed is the path, or the parent of it,
// that could not be made, spelt as in path: ENOTDIR where something other than a directory has
// its name.
std::error_code makeDirectories(std::string_view path, mode_t mode, std::string_view& failed);

}  // namespace sys
