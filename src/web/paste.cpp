// "/paste": a POST replaces the shared text in "paste.txt" in one step; any other method shows it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "http/path.hpp"
#include "web/handlers.hpp"

namespace web {
namespace {

constexpr std::size_t pasteLimit = 1048576;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string tempName() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = ".paste.txt.";
    auto r = rng();
    for (int i = 0; i < 16; ++i, r >>= 4) name += hex[r & 15];
    return name;
}

// Writes the text beside paste.txt and renames it over, so that a view or another save never
// meets a half-written or mixed text. A new paste.txt gets 0644 less the umask; an existing
// one keeps its permission bits.
bool savePaste(const std::string& dir, std::string_view text) {
    Fd dirFd{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (dirFd.fd < 0) return false;

    // The text is written into an unnamed file and only named once whole, so a save cut off
    // by a crash leaves nothing behind; file systems without unnamed files get a named one.
    Fd tmp{::openat(dirFd.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644)};
    std::string tmpName;
    if (tmp.fd < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
        for (int attempt = 0; attempt < 16 && tmp.fd < 0; ++attempt) {
            tmpName = tempName();
            tmp.fd = ::openat(dirFd.fd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (tmp.fd < 0 && errno != EEXIST) return false;
        }
        if (tmp.fd < 0) return false;
    }
    auto discard = [&] {
        if (!tmpName.empty()) ::unlinkat(dirFd.fd, tmpName.c_str(), 0);
        return false;
    };

    struct stat old {};
    if (::fstatat(dirFd.fd, "paste.txt", &old, 0) == 0 && S_ISREG(old.st_mode) &&
        ::fchmod(tmp.fd, old.st_mode & 07777) != 0)
        return discard();
    if (!writeAll(tmp.fd, text)) return discard();

    if (tmpName.empty()) {
        const std::string procPath = "/proc/self/fd/" + std::to_string(tmp.fd);
        for (int attempt = 0; attempt < 16 && tmpName.empty(); ++attempt) {
            std::string name = tempName();
            int rc = ::access(procPath.c_str(), F_OK) == 0
                         ? ::linkat(AT_FDCWD, procPath.c_str(), dirFd.fd, name.c_str(), AT_SYMLINK_FOLLOW)
                         : ::linkat(tmp.fd, "", dirFd.fd, name.c_str(), AT_EMPTY_PATH);
            if (rc == 0)
                tmpName = name;
            else if (errno != EEXIST)
                return false;
        }
        if (tmpName.empty()) return false;
    }
    if (::renameat(dirFd.fd, tmpName.c_str(), dirFd.fd, "paste.txt") != 0) return discard();
    return true;
}

}  // namespace

boost::asio::awaitable<void> handlePaste(http::Exchange& ex, const dropwell::Settings& settings) {
    // Check the token first: a refused request reads no body and touches no file.
    if (!allowed(ex, settings)) {
        co_await ex.send(forbidden());
        co_return;
    }
    const http::Request& req = ex.request();

    if (req.method == "POST") {
        // Read the body whole, up to one byte past the limit to see whether it passes it.
        std::string text;
        for (;;) {
            std::size_t old = text.size();
            std::size_t want = std::min<std::size_t>(std::size_t{64} * 1024, pasteLimit + 1 - old);
            text.resize(old + want);
            auto got = co_await ex.readBody({text.data() + old, want});
            text.resize(old + got.size);
            if (got.error) {
                // A body cut short is not the text the client meant: the old one stays.
                co_await ex.send(http::textError(400, "paste failed"));
                co_return;
            }
            if (got.size == 0) break;
            if (text.size() > pasteLimit) {
                ex.closeAfter();
                co_await ex.send(http::textError(413, "paste too large"));
                co_return;
            }
        }
        if (!savePaste(settings.dir, text)) {
            co_await ex.send(http::textError(500, "paste failed"));
            co_return;
        }
        co_await ex.send(redirectHome(req, settings));
        co_return;
    }

    // A view: the saved text whole, straight from the file. A missing or unreadable file
    // shows as an empty text.
    http::Response res;
    res.set("Content-Type", "text/plain; charset=utf-8");
    const std::string path = http::cleanPath(settings.dir + "/paste.txt");
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        co_await ex.send(std::move(res));
        co_return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (co_await ex.sendHeader(std::move(res), size)) co_return;
    co_await ex.sendFile(file.fd, 0, size);
}

}  // namespace web
