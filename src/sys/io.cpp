// Whole writes and copies between descriptors.
#include "sys/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace sys {
namespace {

// Repeats system calls until a whole transfer or flush is done, going on after short counts and
// interruptions. flushData and flushDirectory ask the hook first and then sync.
// flushDirectoryShared goes through flushDirectory, so the hook sees one call for each real flush,
// not for each caller. The flush groups are shared between threads under flushMutex.
std::error_code lastError() {
    return {errno, std::system_category()};
}

// While null, observe reports no error and the real call goes ahead.
seam::Hook hook = nullptr;

// One directory's flushes: callers take tickets in order of arrival; a flush covers the tickets
// taken before it began.
struct FlushGroup {
    // The first ticket is 1, so a covered of 0 serves nobody.
    std::uint64_t tickets = 0;  // taken so far
    std::uint64_t covered = 0;  // covered by the last flush that ended
    // Keeps a group to one flush at a time while the mutex is released.
    bool running = false;
    std::error_code result;  // of the last flush that ended
};

// Guards the map and the fields of its groups; it is not held during the sync itself.
std::mutex flushMutex;
// Shared by all directories, so a waiter may wake for another one's flush and has to check its own
// ticket again.
std::condition_variable flushDone;
// Keyed by device and inode, so that different descriptors of one directory meet in one group.
// Entries are not erased, and map references survive insertions, so a group can be used across an
// unlock.
std::map<std::pair<dev_t, ino_t>, FlushGroup> flushGroups;

}  // namespace

namespace seam {

void setHook(Hook h) {
    hook = h;
}

std::error_code observe(Call call, int fd) {
    return hook ? hook(call, fd) : std::error_code{};
}

}  // namespace seam

void startWriteback(int fd, std::uint64_t offset, std::uint64_t size) {
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

std::error_code flushData(int fd) {
    if (auto error = seam::observe(seam::Call::flushData, fd)) return error;
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return lastError();
    }
    return {};
}

std::error_code openForFlush(int dirFd, Fd& out) {
    // fsync needs a descriptor opened for reading; an O_PATH handle is refused with EBADF.
    out.reset(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (out.valid() || errno == EACCES) return {};
    return lastError();
}

std::error_code flushDirectory(int fd) {
    // Asked before the descriptor check, so the hook also sees calls with -1.
    if (auto error = seam::observe(seam::Call::flushDirectory, fd)) return error;
    if (fd < 0) return {};
    int rc;
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    return rc == 0 || errno == EINVAL ? std::error_code{} : lastError();
}

std::error_code flushDirectoryShared(int fd) {
    // Without a descriptor there is no directory to group by.
    if (fd < 0) return flushDirectory(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return lastError();
    std::unique_lock lock(flushMutex);
    FlushGroup& group = flushGroups[{st.st_dev, st.st_ino}];
    const std::uint64_t ticket = ++group.tickets;
    for (;;) {
        // Say ticket 1 is being flushed when 2 and 3 arrive. That flush ends with covered at 1, so
        // one of the two starts another with covers at 3, which serves both: three callers, two
        // flushes.
        if (group.covered >= ticket) return group.result;
        if (!group.running) {
            group.running = true;
            // Read before unlocking: a ticket taken during the sync may stand for a name the sync
            // missed, and must wait for the next one.
            const std::uint64_t covers = group.tickets;
            lock.unlock();
            std::error_code error = flushDirectory(fd);
            lock.lock();
            group.running = false;
            group.covered = covers;
            group.result = error;
            // Wakes all: those covered return, and one of the rest starts the next flush. This
            // caller's own ticket is within covers, so its next pass returns.
            flushDone.notify_all();
            continue;
        }
        flushDone.wait(lock);
    }
}

std::error_code writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code pwriteAll(int fd, std::string_view data, std::uint64_t offset, std::uint64_t& written) {
    while (!data.empty()) {
        // written is also the displacement from offset and is only added to, so it must be 0 on
        // entry for data to land at offset.
        ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset + written));
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        written += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::size_t preadAll(int fd, char* buf, std::size_t size, std::uint64_t offset, std::error_code& error) {
    error.clear();
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = lastError();
        // At the end of the file error stays clear, which tells a short file from a failed read.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::error_code copyRange(int in, std::uint64_t offset, std::uint64_t size, int out) {
    auto at = static_cast<off_t>(offset);
    while (size > 0) {
        // The kernel advances at and leaves the position of in alone; the null makes it write at,
        // and advance, the position of out.
        ssize_t n = ::copy_file_range(in, &at, out, nullptr, size, 0);
        if (n > 0) {
            size -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);  // the input is shorter than the range
        if (errno == EINTR) continue;
        // Across file systems, or where the kernel cannot copy these files, copy through a buffer.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return lastError();
        // Carries on where the kernel copy stopped, as at, size and the position of out already
        // count what it copied.
        char buf[65536];
        while (size > 0) {
            // The cap keeps bytes past the range out: 70000 bytes are read as at most 65536, then
            // the 4464 left.
            ssize_t r = ::pread(in, buf, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof buf)), at);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return lastError();
            if (r == 0) return std::make_error_code(std::errc::io_error);
            if (auto error = writeAll(out, {buf, static_cast<std::size_t>(r)})) return error;
            at += r;
            size -= static_cast<std::uint64_t>(r);
        }
    }
    return {};
}

}  // namespace sys
