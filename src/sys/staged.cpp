// Files written before they have a name, named only once whole: unnamed where the file system
// allows, otherwise under a temporary name that is moved, never over anything, to the final one.
#include "sys/staged.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "sys/dir.hpp"
#include "sys/io.hpp"
#include "sys/random.hpp"

namespace sys {
namespace {

constexpr std::string_view stagingPrefix = ".dropwell-tmp-";
constexpr std::size_t stagingDigits = 16;

std::error_code lastError() {
    return {errno, std::system_category()};
}

std::atomic<bool> linksUnavailable{false};

// A way the kernel or file system refused once is not tried again.
std::atomic<MoveWay> moveWay{MoveWay::exclusiveRename};

// Whether a move failed because the kernel or file system has no such way of moving, rather than
// because of the names: the next way is tried then.
bool noSuchMove(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTTY;
}

// How a lock on a staged file went. Every staged file holds an exclusive flock for as long as it
// is open, so that start-up in this or another process can tell a live one from a leftover.
enum class Lock { held, taken, unsupported };

Lock lockExclusive(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::held;
    return errno == EWOULDBLOCK ? Lock::taken : Lock::unsupported;
}

// Whether name in dirFd is, right now, the very file open as fd (no link followed).
bool stillNamed(int dirFd, const char* name, int fd) {
    struct stat byName {};
    struct stat open {};
    return ::fstatat(dirFd, name, &byName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           byName.st_dev == open.st_dev && byName.st_ino == open.st_ino;
}

}  // namespace

std::string stagingName() {
    std::string hex = randomHex(stagingDigits / 2);
    return hex.empty() ? std::string() : std::string(stagingPrefix) + hex;
}

bool isStagingName(std::string_view name) {
    if (name.size() != stagingPrefix.size() + stagingDigits || !name.starts_with(stagingPrefix)) return false;
    name.remove_prefix(stagingPrefix.size());
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int removeStagingLeftovers(int dirFd) {
    std::vector<std::string> leftovers;
    readEntries(dirFd, Types::asReported, [&leftovers](std::string_view name, EntryType type) {
        if (type != EntryType::directory && isStagingName(name)) leftovers.emplace_back(name);
    });
    int removed = 0;
    for (const auto& name : leftovers) {
        // A live staged file, this process's or another's on the same directory, holds its lock:
        // only one that can be locked is a leftover. Where the file system takes no lock at all,
        // a live file cannot be told from a leftover, and every one is kept: a leftover costs
        // space, removing a live one costs someone their upload.
        Fd file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file.valid()) {
            // A symbolic link is nothing this program wrote, and no process holds it.
            if (errno == ELOOP) removed += ::unlinkat(dirFd, name.c_str(), 0) == 0;
            continue;
        }
        if (lockExclusive(file.get()) != Lock::held) continue;
        // Locked: the name must still lead to the file locked, not to a new one made since.
        if (stillNamed(dirFd, name.c_str(), file.get())) removed += ::unlinkat(dirFd, name.c_str(), 0) == 0;
    }
    return removed;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dirFd_(other.dirFd_),
      fromDirFd_(other.fromDirFd_),
      unnamed_(std::move(other.unnamed_)),
      named_(std::move(other.named_)),
      tempName_(std::move(other.tempName_)),
      keepName_(other.keepName_),
      error_(other.error_) {
    other.tempName_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        close();
        dirFd_ = other.dirFd_;
        fromDirFd_ = other.fromDirFd_;
        unnamed_ = std::move(other.unnamed_);
        named_ = std::move(other.named_);
        tempName_ = std::move(other.tempName_);
        other.tempName_.clear();
        keepName_ = other.keepName_;
        error_ = other.error_;
    }
    return *this;
}

StagedFile StagedFile::create(int dirFd, mode_t mode) {
    StagedFile file;
    file.dirFd_ = dirFd;
    file.unnamed_ = UnnamedFile::createAt(dirFd, mode);
    if (file.unnamed_.valid()) {
        // Locked too: replace() gives it a temporary name for a moment.
        lockExclusive(file.unnamed_.fd());
        return file;
    }
    file.error_ = file.unnamed_.error();
    if (file.error_ != UnnamedFailure::unsupported) return file;
    // A name nobody has, made with O_EXCL so that nothing there is taken over or followed.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = stagingName();
        if (name.empty()) break;
        file.named_.reset(::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file.named_.valid()) {
            file.error_ = lastError();
            if (errno != EEXIST) break;
            continue;
        }
        // Between the creation and the lock, another process's start-up may have taken the new
        // file for a leftover: then it is locked by that process, or already gone from its name,
        // and a fresh name is tried.
        const Lock lock = lockExclusive(file.named_.get());
        if (lock == Lock::unsupported || (lock == Lock::held && stillNamed(dirFd, name.c_str(), file.named_.get()))) {
            file.tempName_ = std::move(name);
            file.error_.clear();
            return file;
        }
        file.named_.reset();
        file.error_ = std::make_error_code(std::errc::file_exists);
    }
    return file;
}

StagedFile StagedFile::adopt(int dirFd, int fromDirFd, std::string name, Fd fd) {
    StagedFile file;
    file.dirFd_ = dirFd;
    file.fromDirFd_ = fromDirFd;
    file.named_ = std::move(fd);
    file.tempName_ = std::move(name);
    file.keepName_ = true;
    return file;
}

void setMoveWay(MoveWay way) {
    moveWay = way;
}

bool StagedFile::outOfDescriptors() const {
    return error_ == std::errc::too_many_files_open || error_ == std::errc::too_many_files_open_in_system;
}

void StagedFile::close() {
    if (!tempName_.empty() && !keepName_) ::unlinkat(dirFd_, tempName_.c_str(), 0);
    tempName_.clear();
    unnamed_.close();
    named_.reset();
}

std::error_code StagedFile::publish(const std::string& name) {
    if (auto error = seam::observe(seam::Call::publish, fd())) return error;
    if (unnamed_.valid()) return unnamed_.link(dirFd_, name);
    if (!named_.valid()) return std::make_error_code(std::errc::bad_file_descriptor);
    if (auto error = publishNamed(name)) return error;
    tempName_.clear();
    return {};
}

std::error_code StagedFile::publishNamed(const std::string& name) {
    const int fromDir = fromDirFd_ >= 0 ? fromDirFd_ : dirFd_;
    const char* from = tempName_.c_str();
    const char* to = name.c_str();
    if (moveWay.load() == MoveWay::exclusiveRename) {
        if (::renameat2(fromDir, from, dirFd_, to, RENAME_NOREPLACE) == 0) return {};
        if (!noSuchMove(errno)) return lastError();
        moveWay = MoveWay::linkThenUnlink;
    }
    if (moveWay.load() == MoveWay::linkThenUnlink) {
        if (::linkat(fromDir, from, dirFd_, to, 0) == 0) {
            ::unlinkat(fromDir, from, 0);
            return {};
        }
        if (errno != EPERM && !noSuchMove(errno)) return lastError();
        moveWay = MoveWay::claimThenRename;
    }
    // No exclusive move at all: claim the name with an empty file (which, like O_EXCL, takes
    // nothing over), then rename the whole content over the claim. mknod needs no descriptor, so a
    // request naming its files cannot run short of one here; a file system without it is asked
    // with an exclusive open.
    if (::mknodat(dirFd_, to, S_IFREG | 0600, 0) != 0) {
        if (errno != EPERM && !noSuchMove(errno)) return lastError();
        Fd claim(::openat(dirFd_, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!claim.valid()) return lastError();
    }
    if (::renameat(fromDir, from, dirFd_, to) != 0) {
        std::error_code error = lastError();
        ::unlinkat(dirFd_, to, 0);
        return error;
    }
    return {};
}

std::error_code StagedFile::replace(const std::string& name) {
    if (auto error = seam::observe(seam::Call::replace, fd())) return error;
    if (unnamed_.valid()) {
        // An unnamed file cannot be renamed: it is linked under a temporary name first, which the
        // rename then takes away.
        for (int attempt = 0; attempt < 16 && tempName_.empty(); ++attempt) {
            std::string temp = stagingName();
            if (temp.empty()) return std::make_error_code(std::errc::io_error);
            auto error = unnamed_.link(dirFd_, temp);
            if (!error)
                tempName_ = std::move(temp);
            else if (error != std::errc::file_exists)
                return error;
        }
        if (tempName_.empty()) return std::make_error_code(std::errc::file_exists);
    } else if (!named_.valid()) {
        return std::make_error_code(std::errc::bad_file_descriptor);
    }
    if (::renameat(dirFd_, tempName_.c_str(), dirFd_, name.c_str()) != 0) return lastError();
    tempName_.clear();
    return {};
}

KeptFile::KeptFile(KeptFile&& other) noexcept
    : dirFd_(other.dirFd_),
      linkName_(std::move(other.linkName_)),
      held_(std::move(other.held_)),
      copy_(std::move(other.copy_)) {
    other.linkName_.clear();
}

KeptFile::~KeptFile() {
    if (!linkName_.empty()) ::unlinkat(dirFd_, linkName_.c_str(), 0);
}

void KeptFile::setLinksUnavailable(bool unavailable) {
    linksUnavailable = unavailable;
}

KeptFile KeptFile::keep(int dirFd, const std::string& name, std::error_code& error) {
    KeptFile kept;
    kept.dirFd_ = dirFd;
    error.clear();
    for (int attempt = 0; attempt < 16 && !linksUnavailable.load(); ++attempt) {
        std::string link = stagingName();
        if (link.empty()) break;
        // The entry itself, a symbolic link too, gets the second name: no link is followed.
        if (::linkat(dirFd, name.c_str(), dirFd, link.c_str(), 0) == 0) {
            // Locked as a staged file is, so that a start-up meanwhile does not take the second
            // name for a leftover. A symbolic link cannot be opened so: it stays unlocked.
            kept.held_.reset(::openat(dirFd, link.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (kept.held_.valid()) lockExclusive(kept.held_.get());
            kept.linkName_ = std::move(link);
            return kept;
        }
        if (errno == ENOENT) return kept;  // nothing to keep
        if (errno != EEXIST) break;        // no hard links here: a copy then
    }
    Fd old(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!old.valid() || ::fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (!old.valid() && errno != ENOENT && errno != ELOOP) error = lastError();
        return kept;  // nothing there, or nothing a copy can keep
    }
    kept.copy_ = StagedFile::create(dirFd, st.st_mode & 07777);
    if (!kept.copy_.valid()) {
        error = kept.copy_.error();
    } else if (::fchmod(kept.copy_.fd(), st.st_mode & 07777) != 0) {
        error = lastError();
    } else {
        error = copyRange(old.get(), 0, static_cast<std::uint64_t>(st.st_size), kept.copy_.fd());
    }
    return kept;
}

std::error_code KeptFile::putBack(const std::string& name, const struct stat& replacement) {
    struct stat now {};
    if (::fstatat(dirFd_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    if (now.st_dev != replacement.st_dev || now.st_ino != replacement.st_ino)
        return std::make_error_code(std::errc::file_exists);
    if (copy_.valid()) return copy_.replace(name);
    if (linkName_.empty()) return ::unlinkat(dirFd_, name.c_str(), 0) == 0 ? std::error_code{} : lastError();
    if (::renameat(dirFd_, linkName_.c_str(), dirFd_, name.c_str()) != 0) return lastError();
    linkName_.clear();
    return {};
}

}  // namespace sys
