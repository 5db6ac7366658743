// An LD_PRELOAD shim standing in for a slow storage device (a USB stick once the page cache's
// dirty limit is reached): every write to a regular file first sleeps SLOW_WRITE_MS (default 30).
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace {

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Sockets, pipes and terminals go at their own speed; only the device is slow.
void slowIfRegular(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    static const long ms = [] {
        const char* v = std::getenv("SLOW_WRITE_MS");
        return v ? std::atol(v) : 30L;
    }();
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&pause, &pause) != 0) {
    }
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    slowIfRegular(fd);
    return real(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    slowIfRegular(fd);
    return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    slowIfRegular(fd);
    return real(fd, buf, count, offset);
}

ssize_t writev(int fd, const iovec* iov, int count) {
    static auto real = next<ssize_t (*)(int, const iovec*, int)>("writev");
    slowIfRegular(fd);
    return real(fd, iov, count);
}

}  // extern "C"
