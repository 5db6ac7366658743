// Saving the shared paste text.
#include "store/paste.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "sys/file.hpp"
#include "sys/io.hpp"

namespace store {

std::error_code PasteSave::open() {
    auto dir = sys::openDirectoryHandle(dir_);
    if (!dir) return dir.error();
    dirFd_ = std::move(*dir);
    staged_ = sys::StagedFile::create(dirFd_.get(), 0644);
    if (staged_.valid()) return {};
    if (staged_.error() == std::errc::permission_denied || staged_.error() == std::errc::operation_not_permitted)
        return openInPlace();
    return staged_.error();
}

std::error_code PasteSave::write(std::string_view data) {
    return sys::writeAll(fd(), data);
}

std::error_code PasteSave::commit() {
    if (inPlace_) {
        if (auto error = sys::replaceContents(target_.get(), staged_.fd())) return error;
        return sys::flushData(target_.get());
    }
    if (auto error = sys::copyPermissions(dirFd_.get(), "paste.txt", fd())) return error;
    if (auto error = sys::flushData(fd())) return error;
    sys::Fd readFd;
    if (auto error = sys::openForFlush(dirFd_.get(), readFd)) return error;
    struct stat ours {};
    if (::fstat(fd(), &ours) != 0) return {errno, std::system_category()};

    // One save of this process at a time, so that the text a save puts back is the one it
    // replaced, not one another save has put there meanwhile.
    static std::mutex placing;
    std::lock_guard lock(placing);
    // The old text is kept until the new one's name is on the device, to be put back if it
    // cannot be.
    std::error_code error;
    sys::KeptFile old = sys::KeptFile::keep(dirFd_.get(), "paste.txt", error);
    if (error) return error;
    if (auto replaced = staged_.replace("paste.txt")) return replaced;
    if ((error = sys::flushDirectoryShared(readFd.get()))) old.putBack("paste.txt", ours);
    return error;
}

// The storage directory refuses new files: stage the body elsewhere, provided paste.txt itself
// can be written. A symbolic link there is not followed out of the directory.
std::error_code PasteSave::openInPlace() {
    auto target = sys::openRegularForWriting(dir_ + "/paste.txt", 0644);
    if (!target) return target.error();
    target_ = std::move(*target);
    const char* tmpdir = std::getenv("TMPDIR");
    auto elsewhere = sys::openDirectoryHandle(tmpdir && *tmpdir ? tmpdir : "/tmp");
    if (!elsewhere) return elsewhere.error();
    dirFd_ = std::move(*elsewhere);
    staged_ = sys::StagedFile::create(dirFd_.get(), 0644);
    if (!staged_.valid()) return staged_.error();
    inPlace_ = true;
    return {};
}

}  // namespace store
