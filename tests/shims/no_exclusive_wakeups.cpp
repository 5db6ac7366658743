// Loaded into the server by LD_PRELOAD: epoll refuses EPOLLEXCLUSIVE with EINVAL, as kernels
// before Linux 4.5 do, so that the server's way of accepting without it is what runs.
#include <dlfcn.h>
#include <sys/epoll.h>

#include <cerrno>

extern "C" int epoll_ctl(int epoll, int op, int fd, epoll_event* event) {
    static const auto real = reinterpret_cast<int (*)(int, int, int, epoll_event*)>(::dlsym(RTLD_NEXT, "epoll_ctl"));
    if (op == EPOLL_CTL_ADD && event && (event->events & EPOLLEXCLUSIVE)) {
        errno = EINVAL;
        return -1;
    }
    return real(epoll, op, fd, event);
}
