// Files created without a name in a directory and named only once whole.
#include "sys/unnamed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sys {
namespace {

// The one place that decides what a failed O_TMPFILE open means. File systems without unnamed
// files say so in one of three ways, depending on the kernel and the file system.
class FailureCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "unnamed file"; }
    std::string message(int failure) const override {
        switch (static_cast<UnnamedFailure>(failure)) {
            case UnnamedFailure::unsupported:
                return "the file system has no unnamed files";
            case UnnamedFailure::noDescriptors:
                return "out of file descriptors";
            case UnnamedFailure::refused:
                return "the directory takes no new file";
        }
        return "unknown unnamed file failure";
    }
    // The errors of the open, whether the system's or (when pretending) the generic ones.
    bool equivalent(const std::error_code& code, int failure) const noexcept override {
        if (code.category() != std::system_category() && code.category() != std::generic_category()) return false;
        switch (code.value()) {
            case EOPNOTSUPP:
            case EISDIR:
            case EINVAL:
                return failure == static_cast<int>(UnnamedFailure::unsupported);
            case EMFILE:
            case ENFILE:
                return failure == static_cast<int>(UnnamedFailure::noDescriptors);
            case EACCES:
            case EPERM:
                return failure == static_cast<int>(UnnamedFailure::refused);
            default:
                return false;
        }
    }
};

// -1 until first asked: then whether DROPWELL_NO_UNNAMED_FILES was set at start-up.
std::atomic<int> unavailable{-1};

bool pretendUnsupported() {
    int state = unavailable.load();
    if (state < 0) {
        state = std::getenv("DROPWELL_NO_UNNAMED_FILES") != nullptr ? 1 : 0;
        unavailable = state;
    }
    return state == 1;
}

}  // namespace

const std::error_category& unnamedFailureCategory() {
    static const FailureCategory category;
    return category;
}

std::error_condition make_error_condition(UnnamedFailure failure) {
    return {static_cast<int>(failure), unnamedFailureCategory()};
}

void UnnamedFile::setUnavailable(bool off) {
    unavailable = off ? 1 : 0;
}

UnnamedFile UnnamedFile::open(int dirFd, const char* path, mode_t mode) {
    UnnamedFile file;
    if (pretendUnsupported()) {
        file.error_ = std::make_error_code(std::errc::operation_not_supported);
        return file;
    }
    file.fd_.reset(::openat(dirFd, path, O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (!file.fd_.valid()) file.error_ = {errno, std::system_category()};
    return file;
}

UnnamedFile UnnamedFile::create(const std::string& dir, mode_t mode) {
    return open(AT_FDCWD, dir.c_str(), mode);
}

UnnamedFile UnnamedFile::createAt(int dirFd, mode_t mode) {
    return open(dirFd, ".", mode);
}

std::error_code UnnamedFile::link(int dirFd, const std::string& name) const {
    // linkat with AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; the file's /proc/self/fd entry names
    // it for anyone, where /proc is mounted. Either way the new name is made with link(2)
    // semantics: EEXIST for any existing entry, and the entry itself is never followed.
    char procPath[32];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd_.get());
    if (viaProc_ < 0) viaProc_ = ::access(procPath, F_OK) == 0 ? 1 : 0;
    int rc = viaProc_ ? ::linkat(AT_FDCWD, procPath, dirFd, name.c_str(), AT_SYMLINK_FOLLOW)
                      : ::linkat(fd_.get(), "", dirFd, name.c_str(), AT_EMPTY_PATH);
    return rc == 0 ? std::error_code{} : std::error_code{errno, std::system_category()};
}

}  // namespace sys
