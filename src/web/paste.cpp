// "/paste": a POST replaces the shared text in "paste.txt" in one step; any other method shows it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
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

// An unnamed file in dir, written and then named (or copied) once whole; -1 with errno set
// when dir cannot hold one.
int openUnnamed(const std::string& dir) {
    return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
}

bool unnamedUnsupported(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A paste on its way to paste.txt. The body is written into a file of its own as it arrives, so
// a paste in flight costs no memory of its size, and only replaces paste.txt once whole: a view
// or another save never meets a half-written or mixed text, a save that fails or is cut short
// leaves the old text, and a symbolic link named paste.txt is replaced, not written through.
// A new paste.txt gets 0644 less the umask; an existing one keeps its permission bits.
//
// When the storage directory takes no new file but paste.txt may be written, the body waits in
// an unnamed file of the system's temporary directory and is then copied over paste.txt in place.
class PasteSave {
public:
    explicit PasteSave(std::string dir) : dir_(std::move(dir)) {}
    PasteSave(const PasteSave&) = delete;
    PasteSave& operator=(const PasteSave&) = delete;
    ~PasteSave() {
        if (!tmpName_.empty()) ::unlink((dir_ + "/" + tmpName_).c_str());
    }

    // Prepares the file the body goes into; false when there is none to be had.
    bool open() {
        // Unnamed, so that a save cut off by a crash leaves nothing behind.
        tmp_.fd = openUnnamed(dir_);
        if (tmp_.fd >= 0) return true;
        const int error = errno;
        if (error == EACCES || error == EPERM) return openInPlace();
        if (!unnamedUnsupported(error)) return false;
        // File systems without unnamed files get a named one, removed again unless renamed.
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = tempName();
            tmp_.fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (tmp_.fd >= 0) {
                tmpName_ = std::move(name);
                return true;
            }
            if (errno == EACCES || errno == EPERM) return openInPlace();
            if (errno != EEXIST) return false;
        }
        return false;
    }

    bool write(std::string_view data) { return writeAll(tmp_.fd, data); }

    // Puts the whole text in place of paste.txt.
    bool commit() {
        if (inPlace_) return copyInPlace();
        Fd dir{::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (dir.fd < 0) return false;
        struct stat old {};
        if (::fstatat(dir.fd, "paste.txt", &old, 0) == 0 && S_ISREG(old.st_mode) &&
            ::fchmod(tmp_.fd, old.st_mode & 07777) != 0)
            return false;
        if (tmpName_.empty() && !linkUnnamed(dir.fd)) return false;
        if (::renameat(dir.fd, tmpName_.c_str(), dir.fd, "paste.txt") != 0) return false;
        tmpName_.clear();
        return true;
    }

private:
    // The storage directory refuses new files: stage the body elsewhere, provided paste.txt
    // itself can be written. A symbolic link there is not followed out of the directory.
    bool openInPlace() {
        target_.fd =
            ::open((dir_ + "/paste.txt").c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (target_.fd < 0) return false;
        struct stat st {};
        if (::fstat(target_.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        const char* tmpdir = std::getenv("TMPDIR");
        tmp_.fd = openUnnamed(tmpdir && *tmpdir ? tmpdir : "/tmp");
        if (tmp_.fd < 0) return false;
        inPlace_ = true;
        return true;
    }

    bool copyInPlace() {
        if (::ftruncate(target_.fd, 0) != 0) return false;
        char buf[16384];
        for (off_t at = 0;;) {
            ssize_t n = ::pread(tmp_.fd, buf, sizeof buf, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            if (!writeAll(target_.fd, {buf, static_cast<std::size_t>(n)})) return false;
            at += n;
        }
    }

    // Names the unnamed file under a free temporary name, ready to be renamed over paste.txt.
    bool linkUnnamed(int dirFd) {
        const std::string procPath = "/proc/self/fd/" + std::to_string(tmp_.fd);
        const bool viaProc = ::access(procPath.c_str(), F_OK) == 0;
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = tempName();
            int rc = viaProc ? ::linkat(AT_FDCWD, procPath.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW)
                             : ::linkat(tmp_.fd, "", dirFd, name.c_str(), AT_EMPTY_PATH);
            if (rc == 0) {
                tmpName_ = std::move(name);
                return true;
            }
            if (errno != EEXIST) return false;
        }
        return false;
    }

    std::string dir_;
    Fd tmp_, target_;
    std::string tmpName_;  // the named file to remove unless it became paste.txt
    bool inPlace_ = false;
};

}  // namespace

boost::asio::awaitable<void> handlePaste(http::Exchange& ex, const dropwell::Settings& settings) {
    // Check the token first: a refused request reads no body and touches no file.
    if (!allowed(ex, settings)) {
        co_await ex.send(forbidden());
        co_return;
    }
    const http::Request& req = ex.request();

    if (req.method == "POST") {
        // The body goes to its file as it arrives, up to one byte past the limit to see whether
        // it passes it. A file that cannot be had or written still lets the body be read, so that
        // a body cut short or too large is answered as such.
        PasteSave save(settings.dir);
        bool saving = save.open();
        constexpr std::size_t piece = std::size_t{32} * 1024;
        auto buffer = std::make_unique<char[]>(piece);
        std::size_t total = 0;
        for (;;) {
            std::size_t want = std::min(piece, pasteLimit + 1 - total);
            auto got = co_await ex.readBody({buffer.get(), want});
            if (got.error) {
                // A body cut short is not the text the client meant: the old one stays.
                co_await ex.send(http::textError(400, "paste failed"));
                co_return;
            }
            if (got.size == 0) break;
            total += got.size;
            if (total > pasteLimit) {
                ex.closeAfter();
                co_await ex.send(http::textError(413, "paste too large"));
                co_return;
            }
            if (saving) saving = save.write({buffer.get(), got.size});
        }
        if (!saving || !save.commit()) {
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
