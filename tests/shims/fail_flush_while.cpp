// Loaded into the server by LD_PRELOAD in the resumable tests: while the file that
// DROPWELL_FAIL_FLUSH_WHILE names exists, flushes fail with EIO as on a device that failed: fsync
// of a directory when the file holds "directory", fdatasync of a regular file when it holds "data".
// The test creates and removes the file while the server runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Whether the switch file exists and holds this word.
bool failing(const char* word) {
    const char* path = std::getenv("DROPWELL_FAIL_FLUSH_WHILE");
    if (path == nullptr) return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 && std::strncmp(text, word, std::strlen(word)) == 0;
}

bool is(int fd, mode_t type) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    if (is(fd, S_IFDIR) && failing("directory")) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
    if (is(fd, S_IFREG) && failing("data")) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}
