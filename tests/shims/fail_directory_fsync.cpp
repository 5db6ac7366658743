// Loaded into the server by LD_PRELOAD in the storage tests: while DROPWELL_FAIL_DIRECTORY_FSYNC
// holds an errno value, every fsync of a directory fails with it, as on a device that failed.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    const char* fail = std::getenv("DROPWELL_FAIL_DIRECTORY_FSYNC");
    struct stat st {};
    if (fail != nullptr && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = std::atoi(fail);
        return -1;
    }
    return real(fd);
}
