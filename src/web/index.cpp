// The page: how to connect, the upload and paste forms, and the stored files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "netaddr/netaddr.hpp"
#include "web/handlers.hpp"
#include "web/page.hpp"

namespace web {
namespace {

// The kernel's record for one directory entry, as getdents64 writes it.
struct Dirent64 {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];  // NUL-terminated, reclen - 19 bytes at most
};

// Names of the storage directory's entries that are not directories (a link to a directory
// counts as a link), in byte order. A listing that fails part-way keeps what it read. The
// entries are read with getdents64 straight into a stack buffer: the page is asked for often,
// and opendir would add a stat and a heap buffer to every request.
std::vector<std::string> storedFiles(const std::string& dir) {
    std::vector<std::string> names;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    alignas(8) char buf[32768];
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const Dirent64*>(buf + at);
            at += e->reclen;
            std::string_view name = e->name;
            if (name == "." || name == "..") continue;
            bool isDir = e->type == DT_DIR;
            if (e->type == DT_UNKNOWN) {
                struct stat st {};
                isDir = ::fstatat(fd, e->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (!isDir) names.emplace_back(name);
        }
    }
    ::close(fd);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

boost::asio::awaitable<void> handleIndex(http::Exchange& ex, const dropwell::Settings& settings, const Page& page) {
    // Check the token.
    if (!allowed(ex, settings)) {
        co_await ex.send(forbidden());
        co_return;
    }

    // Gather what the page shows, as it is right now.
    PageData data;
    data.files = storedFiles(settings.dir);
    data.base = netaddr::baseURL(ex.request().host, settings.listen, settings.token);
    data.ips = netaddr::getLocalIPs();
    data.listen = settings.listen;
    data.dir = settings.dir;
    data.token = settings.token;
    data.version = dropwell::version;
    data.maxUpload = describeMaxUpload(settings.maxUpload);

    // Render and send; a client that went away is nothing to report.
    http::Response res;
    res.set("Content-Type", "text/html; charset=utf-8");
    res.body = page.render(data);
    co_await ex.send(std::move(res));
}

}  // namespace web
