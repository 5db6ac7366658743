// Naming and storing uploaded files: unnamed files linked into place, or exclusive creation.
#include "web/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/path.hpp"

namespace web {
namespace {

std::error_code lastError() {
    return {errno, std::system_category()};
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool writeAll(int fd, std::string_view data, std::error_code& error) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The entry a candidate name stands for once joined to the storage directory and cleaned:
// empty when it names the directory itself or its parent, which are always taken.
std::string entryName(std::string_view candidate) {
    std::string clean = http::cleanPath(candidate);
    while (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
    if (clean.empty() || clean == "." || clean == ".." || clean.find('/') != std::string::npos) return {};
    return clean;
}

// Whether an error opening an unnamed file means the content should wait in memory instead:
// file systems without unnamed files say so in one of the first three ways, and running out of
// descriptors is met the same way, the body cap bounding what memory then holds.
bool meansMemory(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == EMFILE || error == ENFILE;
}

bool pwriteAll(int fd, std::string_view data, std::uint64_t offset, std::uint64_t& written, std::error_code& error) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset + written));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        written += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Copies size bytes from offset in in to the current position of out: in the kernel where it
// can, through a buffer where it cannot.
std::error_code copyRange(int in, std::uint64_t offset, std::uint64_t size, int out) {
    auto at = static_cast<off_t>(offset);
    while (size > 0) {
        ssize_t n = ::copy_file_range(in, &at, out, nullptr, size, 0);
        if (n > 0) {
            size -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);  // the spool is shorter than its ranges
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return lastError();
        char buf[65536];
        while (size > 0) {
            ssize_t r = ::pread(in, buf, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof buf)), at);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return lastError();
            if (r == 0) return std::make_error_code(std::errc::io_error);
            std::error_code error;
            if (!writeAll(out, {buf, static_cast<std::size_t>(r)}, error)) return error;
            at += r;
            size -= static_cast<std::uint64_t>(r);
        }
    }
    return {};
}

bool isNumber(std::string_view s) {
    if (s.empty() || s.size() > 3 || s.front() < '1' || s.front() > '9') return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The family of an entry: its stem, less a trailing "-n" when numbered is set and there is one,
// then "/" (which no entry holds), then its extension. A base name and all its numbered names
// share a family, so a directory read keeps only the entries of the families a request needs.
std::string familyOf(std::string_view entry, bool numbered) {
    auto [stem, extension] = splitExtension(entry);
    if (numbered) {
        auto dash = stem.rfind('-');
        if (dash != std::string_view::npos && isNumber(stem.substr(dash + 1))) stem = stem.substr(0, dash);
    }
    std::string family(stem);
    family += '/';
    family += extension;
    return family;
}

}  // namespace

std::string baseName(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (name == "/") return "/";
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return std::string(name);
}

NameParts splitExtension(std::string_view name) {
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == '/') break;
        if (name[i] == '.') return {name.substr(0, i), name.substr(i)};
    }
    return {name, {}};
}

std::string numberedName(std::string_view name, int n) {
    auto [stem, extension] = splitExtension(name);
    std::string out(stem);
    out += '-';
    out += std::to_string(n);
    out += extension;
    return out;
}

UploadedFile::UploadedFile(UploadedFile&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(other.fd_),
      inMemory_(other.inMemory_),
      memory_(std::move(other.memory_)),
      spool_(other.spool_),
      offset_(other.offset_),
      size_(other.size_),
      error_(other.error_) {
    other.fd_ = -1;
}

UploadedFile::~UploadedFile() {
    closeFile();
}

void UploadedFile::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void UploadedFile::open(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) return;
    if (meansMemory(errno))
        inMemory_ = true;
    else
        error_ = lastError();
}

void UploadedFile::append(std::string_view data) {
    if (error_) return;
    if (inMemory_) {
        memory_.append(data);
        return;
    }
    if (spool_) {
        // A failed write gives the spool's space from this file on back; no later file of the
        // request is stored anyway.
        if (!pwriteAll(spool_->fd_, data, offset_, size_, error_)) {
            if (::ftruncate(spool_->fd_, static_cast<off_t>(offset_)) == 0) size_ = 0;
        }
        spool_->end_ = offset_ + size_;
        return;
    }
    // A failed write gives up the unnamed file, and with it the space it took.
    if (!writeAll(fd_, data, error_)) closeFile();
}

void UploadedFile::drop(std::error_code reason) {
    closeFile();
    memory_.clear();
    memory_.shrink_to_fit();
    if (!error_) error_ = reason;
}

std::error_code UploadedFile::copyTo(int out) const {
    if (spool_) return copyRange(spool_->fd_, offset_, size_, out);
    std::error_code error;
    writeAll(out, memory_, error);
    return error;
}

UploadSpool::~UploadSpool() {
    if (fd_ >= 0) ::close(fd_);
}

void UploadSpool::place(UploadedFile& file) {
    if (own_ < ownFiles) {
        file.open(dir_);
        if (file.fd_ >= 0) {
            ++own_;
            return;
        }
        // No unnamed file of its own: the content waits in memory, or in the spool if one is open.
        if (file.error_ || fd_ < 0) return;
    } else if (fd_ < 0) {
        fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            if (meansMemory(errno))
                file.holdInMemory();
            else
                file.error_ = lastError();
            return;
        }
    }
    file.inMemory_ = false;
    file.spool_ = this;
    file.offset_ = end_;
}

UploadStore::UploadStore(std::string dir, const std::vector<std::string>& names) : dir_(std::move(dir)) {
    for (const auto& name : names) keys_.insert(familyOf(entryName(numberedName(baseName(name), 1)), true));
}

UploadStore::~UploadStore() {
    if (dirFd_ >= 0) ::close(dirFd_);
}

void UploadStore::learnTakenNames() {
    // Read once: should it fail, candidates are still settled by claiming them, one by one.
    learnt_ = true;
    int fd = ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (keys_.count(familyOf(name, false)) || keys_.count(familyOf(name, true))) taken_.emplace(name);
    }
    ::closedir(d);
}

std::error_code UploadStore::save(UploadedFile& file) {
    // Open the file's content: it failed if receiving it failed.
    if (file.error_) return file.error_;
    const std::string name = baseName(file.name_);
    // A name holding NUL would be cut short by every system call: the file system refuses it.
    if (name.find('\0') != std::string::npos) return std::make_error_code(std::errc::invalid_argument);
    if (dirFd_ < 0) {
        dirFd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd_ < 0) return lastError();
    }

    // The content as an unnamed file to link into place: the file's own, or a fresh one filled
    // from the spool or memory. Without unnamed files the content is written under its name,
    // created exclusively, and removed again if writing fails.
    Fd fresh;
    int content = file.fd_;
    if (content < 0) {
        fresh.fd = ::openat(dirFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fresh.fd >= 0) {
            if (auto error = file.copyTo(fresh.fd)) return error;
            content = fresh.fd;
        } else if (!meansMemory(errno)) {
            return lastError();
        }
    }
    const std::string procPath = "/proc/self/fd/" + std::to_string(content);
    const bool viaProc = content >= 0 && ::access(procPath.c_str(), F_OK) == 0;
    auto claim = [&](const std::string& entry) -> std::error_code {
        if (content >= 0) {
            // Linking the finished content in fails with EEXIST when anything has the name.
            int rc = viaProc ? ::linkat(AT_FDCWD, procPath.c_str(), dirFd_, entry.c_str(), AT_SYMLINK_FOLLOW)
                             : ::linkat(content, "", dirFd_, entry.c_str(), AT_EMPTY_PATH);
            return rc == 0 ? std::error_code{} : lastError();
        }
        Fd out{::openat(dirFd_, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
        if (out.fd < 0) return lastError();
        if (auto error = file.copyTo(out.fd)) {
            ::unlinkat(dirFd_, entry.c_str(), 0);
            return error == std::errc::file_exists ? std::make_error_code(std::errc::io_error) : error;
        }
        return {};
    };

    // Numbers before the one a base name last got are known taken: start after it.
    auto resume = next_.find(name);
    for (int n = resume == next_.end() ? 0 : resume->second; n <= 999; ++n) {
        std::string entry = entryName(n == 0 ? name : numberedName(name, n));
        if (entry.empty()) {  // the storage directory itself or its parent, always taken
            if (!learnt_) learnTakenNames();
            continue;
        }
        if (taken_.count(entry)) continue;
        std::error_code error = claim(entry);
        if (!error) {
            taken_.insert(std::move(entry));
            next_[name] = n + 1;
            file.closeFile();
            return {};
        }
        // A taken name, or a numbered one too long for the file system, is passed over.
        if (error == std::errc::file_exists) {
            if (!learnt_) learnTakenNames();
            taken_.insert(std::move(entry));
            continue;
        }
        if (n > 0 && error == std::errc::filename_too_long) continue;
        return error;
    }
    return std::make_error_code(std::errc::file_exists);
}

std::error_code saveUpload(const std::string& dir, UploadedFile& file) {
    UploadStore store(dir, {file.name()});
    return store.save(file);
}

}  // namespace web
