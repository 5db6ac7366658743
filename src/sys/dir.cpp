// Reading a directory's entries with getdents64 into a stack buffer: listings are asked for
// often, and opendir would add a stat and a heap buffer to each.
#include "sys/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace sys {
namespace {

EntryType typeOf(unsigned char type) {
    switch (type) {
        case DT_UNKNOWN:
            return EntryType::unknown;
        case DT_REG:
            return EntryType::regular;
        case DT_DIR:
            return EntryType::directory;
        case DT_LNK:
            return EntryType::symlink;
        default:
            return EntryType::other;
    }
}

EntryType typeOfMode(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::regular;
    if (S_ISDIR(mode)) return EntryType::directory;
    if (S_ISLNK(mode)) return EntryType::symlink;
    return EntryType::other;
}

}  // namespace

Fd openDirectory(const char* path, int at) {
    return Fd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::error_code readEntries(int dirFd, Types types, EntryVisitor visit, void* context) {
    // From the first entry, whatever was read through this descriptor before.
    if (::lseek(dirFd, 0, SEEK_SET) < 0) return {errno, std::system_category()};
    alignas(dirent64) char buf[32768];
    for (;;) {
        ssize_t n = ::getdents64(dirFd, buf, sizeof buf);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + at);
            at += e->d_reclen;
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            EntryType type = typeOf(e->d_type);
            if (type == EntryType::unknown && types == Types::resolved) {
                struct stat st {};
                if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = typeOfMode(st.st_mode);
            }
            visit(context, name, type);
        }
    }
}

}  // namespace sys
