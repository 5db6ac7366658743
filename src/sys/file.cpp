// Opening, creating, renaming and removing files and directories, and reading their status.
#include "sys/file.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "sys/io.hpp"

namespace sys {
namespace {

// Turns file system calls into results that carry an error code, or a fallback value in plain
// queries such as pathKind and descriptorLimit. The openers go through openWith, which puts the
// new descriptor into an Fd at once; those that need the status hand its result to withStatus, so
// a refusal closes the file on return. The code built from errno is made before that close runs,
// so closing cannot change it. No state is kept between calls.
std::error_code lastError() {
    return {errno, std::system_category()};
}

Result<Fd> openWith(int dirFd, const std::string& path, int flags, mode_t mode = 0) {
    Fd fd(::openat(dirFd, path.c_str(), flags, mode));
    if (!fd.valid()) return lastError();
    return fd;
}

// The file open as fd with its status, which must be a regular file's when `regular`; fd is
// closed when the status cannot be read or is refused.
Result<OpenedFile> withStatus(Result<Fd> opened, bool regular) {
    // A failed open passes straight through, so callers can nest openWith in the call and check
    // one result.
    if (!opened) return opened.error();
    OpenedFile f{std::move(*opened)};
    if (::fstat(f.fd.get(), &f.st) != 0) return lastError();
    // The type comes from the open descriptor, not the path, so it is that of the file really
    // opened even if the name has changed hands since.
    if (regular && !S_ISREG(f.st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    return f;
}

}  // namespace

Result<OpenedFile> openForReading(const std::string& path) {
    return withStatus(openWith(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY), false);
}

Result<OpenedFile> openRegular(const std::string& path) {
    return withStatus(openWith(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC), true);
}

Result<Fd> openRegularForWriting(const std::string& path, mode_t mode) {
    // O_NONBLOCK makes a named pipe without a reader fail with ENXIO instead of blocking; one with
    // a reader opens and is then refused by the type check.
    auto f = withStatus(openWith(AT_FDCWD, path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode), true);
    if (!f) return f.error();
    return std::move(f->fd);
}

Result<Fd> openDirectoryHandle(const std::string& path) {
    return openWith(AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

Result<Fd> createExclusive(int dirFd, const std::string& name, mode_t mode) {
    return openWith(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

Result<Fd> duplicate(int fd) {
    // The copy shares the file position and status flags with fd; only the close-on-exec flag is
    // its own.
    Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return lastError();
    return copy;
}

std::error_code removeFile(int dirFd, const std::string& name) {
    return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? std::error_code{} : lastError();
}

std::error_code removeFileIfSame(int dirFd, const std::string& name, const struct stat& st) {
    struct stat now {};
    if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    // Inode numbers are unique only within one device, so both must match.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return std::make_error_code(std::errc::file_exists);
    return removeFile(dirFd, name);
}

std::error_code renameWithin(int dirFd, const std::string& from, const std::string& to) {
    return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? std::error_code{} : lastError();
}

std::error_code truncateTo(int fd, std::uint64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? std::error_code{} : lastError();
}

std::error_code copyPermissions(int dirFd, const std::string& name, int fd) {
    struct stat old {};
    // Any failure to read the old status counts as success here: a new file has no earlier bits to
    // take over.
    if (::fstatat(dirFd, name.c_str(), &old, 0) != 0 || !S_ISREG(old.st_mode)) return {};
    // The mask drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
    return ::fchmod(fd, old.st_mode & 07777) == 0 ? std::error_code{} : lastError();
}

std::error_code replaceContents(int target, int source) {
    // Emptied first, since copying 4 bytes over an old 10 would leave the last 6 in place.
    if (auto error = truncateTo(target, 0)) return error;
    struct stat st {};
    if (::fstat(source, &st) != 0) return lastError();
    // Truncating does not move the target's position, and copyRange writes from there: a position
    // past the start would leave a gap of zeros.
    return copyRange(source, 0, static_cast<std::uint64_t>(st.st_size), target);
}

// Must fill the same fields in the same form as stampAt, as stamps from the two compare equal only
// when every field does.
FileStamp stampOf(const struct stat& st) {
    FileStamp s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mode = st.st_mode;
    s.owner = st.st_uid;
    s.group = st.st_gid;
    s.modifiedSec = st.st_mtim.tv_sec;
    s.modifiedNsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    s.changedSec = st.st_ctim.tv_sec;
    s.changedNsec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    return s;
}

std::error_code stampAt(const std::string& path, FileStamp& out) {
    constexpr unsigned needed =
        STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, needed, &sx) != 0) return lastError();
    // A file system that cannot tell one of these cannot vouch that nothing changed.
    if ((sx.stx_mask & needed) != needed) return std::make_error_code(std::errc::not_supported);
    // makedev joins the two halves into the form st_dev has in stampOf. Nothing is stored in out
    // before this point, so an error leaves it as it was.
    out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.inode = sx.stx_ino;
    out.size = sx.stx_size;
    out.mode = sx.stx_mode;
    out.owner = sx.stx_uid;
    out.group = sx.stx_gid;
    out.modifiedSec = sx.stx_mtime.tv_sec;
    out.modifiedNsec = sx.stx_mtime.tv_nsec;
    out.changedSec = sx.stx_ctime.tv_sec;
    out.changedNsec = sx.stx_ctime.tv_nsec;
    return {};
}

PathKind pathKind(const std::string& path, Links links) {
    struct stat st {};
    int rc = links == Links::followed ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    // Any failure ends here, such as a parent directory that may not be searched, not just a
    // missing name.
    if (rc != 0) return PathKind::none;
    return S_ISDIR(st.st_mode) ? PathKind::directory : PathKind::other;
}

std::uint64_t descriptorLimit() {
    rlimit lim{};
    // An unlimited setting also gives 1024, so callers get a finite number.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1024;
    return lim.rlim_cur;
}

std::uint64_t openDescriptors() {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return 0;
    std::uint64_t count = 0;
    // The dot test skips "." and "..". With 0, 1, 2 and the stream's own 3 listed, count reaches 4
    // and the result is 3.
    while (const dirent* entry = ::readdir(fds))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(fds);
    return count > 0 ? count - 1 : 0;  // less the one reading the list
}

std::error_code makeDirectory(const std::string& path, mode_t mode) {
    return ::mkdir(path.c_str(), mode) == 0 ? std::error_code{} : lastError();
}

std::error_code makeDirectories(std::string_view path, mode_t mode, std::string_view& failed) {
    // A terminated copy for the system calls. What failed gets is a view of the caller's path
    // instead, since this copy is gone on return.
    const std::string whole(path);
    switch (pathKind(whole, Links::followed)) {
        case PathKind::directory:
            return {};
        case PathKind::other:
            failed = path;
            return std::make_error_code(std::errc::not_a_directory);
        case PathKind::none:
            break;
    }
    // Make the parent first: strip trailing slashes, then the last element.
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    // For "/srv/a/b/", end stops at 8 and slash at 7, so the parent passed on is "/srv/a".
    std::size_t slash = end;
    while (slash > 0 && path[slash - 1] != '/') --slash;
    // At 0 the path has no parent part ("b"), and at 1 the parent is the root ("/b"): neither
    // needs making. The recursion stops at the first ancestor that exists.
    if (slash > 1) {
        if (auto error = makeDirectories(path.substr(0, slash - 1), mode, failed)) return error;
    }
    if (auto error = makeDirectory(whole, mode)) {
        // Someone else may have made it meanwhile.
        if (pathKind(whole, Links::notFollowed) == PathKind::directory) return {};
        failed = path;
        return error;
    }
    return {};
}

}  // namespace sys
