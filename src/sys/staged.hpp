// Files written before they have a name and named only once whole and flushed: unnamed
// (O_TMPFILE) where the file system has them, otherwise under a temporary name of the program's
// own pattern, which listings hide and start-up removes when a crash left one behind.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <system_error>

#include "sys/fd.hpp"
#include "sys/unnamed.hpp"

namespace sys {

// The temporary names: ".dropwell-tmp-" and 16 lowercase hexadecimal digits. A fresh one is ""
// when the random source fails.
std::string stagingName();
bool isStagingName(std::string_view name);

// Removes the entries of the directory open as dirFd (read permission needed) that bear a
// temporary name and that no live staged file holds: what a killed process left half-written.
// A staged file of this or any other process is kept, found by the lock each holds while open;
// on a file system that takes no locks every one is kept. Gives how many were removed.
int removeStagingLeftovers(int dirFd);

// How a temporary name is moved to its final one: the first way the kernel and file system take,
// learnt once. Tests set it to try each on any file system.
enum class MoveWay { exclusiveRename, linkThenUnlink, claimThenRename };
void setMoveWay(MoveWay way);

class StagedFile {
public:
    StagedFile() = default;
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // A temporary name not yet moved to its final one is removed with the file.
    ~StagedFile() { close(); }

    // A new empty file, open for reading and writing, in the directory open as dirFd (O_PATH
    // suffices), which must stay open as long as the file does. It holds an exclusive flock while
    // open, which tells any process's removeStagingLeftovers that it is live.
    static StagedFile create(int dirFd, mode_t mode);

    // A file already whole under `name` in the directory open as fromDirFd, open as fd, to be
    // named in dirFd as a staged file is (both directories on one file system). Closing it leaves
    // it where it is: it is its owner's to remove, and a naming that failed can be tried again.
    static StagedFile adopt(int dirFd, int fromDirFd, std::string name, Fd fd);

    bool valid() const { return unnamed_.valid() || named_.valid(); }
    int fd() const { return unnamed_.valid() ? unnamed_.fd() : named_.get(); }
    std::error_code error() const { return error_; }
    // Whether creating it failed for want of descriptors rather than because of the directory.
    bool outOfDescriptors() const;

    // Gives the content the name `name`, never replacing anything: EEXIST when anything has the
    // name (no link followed). Where the file system has neither hard links nor an exclusive
    // rename, the name is claimed by an empty file first and the content renamed over the claim.
    std::error_code publish(const std::string& name);
    // Puts the content in place of `name` in one step, replacing what is there.
    std::error_code replace(const std::string& name);

    // Closes the file; a temporary name not yet moved is removed.
    void close();

private:
    std::error_code publishNamed(const std::string& name);

    int dirFd_ = -1;
    int fromDirFd_ = -1;  // where tempName_ is, when not in dirFd_
    UnnamedFile unnamed_;
    Fd named_;
    std::string tempName_;   // the named file's name until it is moved to its final one
    bool keepName_ = false;  // an adopted file: its name is not removed with it
    std::error_code error_;
};

// What a name led to before it is replaced, kept under a temporary name until the replacement is
// known to be on the device, so that it can be put back: a second hard link where the file system
// has them, else a copy of a regular file in a staged file of its own. A crash leaves the
// temporary name for the next start to remove. Where the name leads to anything but a regular file
// and the file system has no hard links, nothing can be kept.
class KeptFile {
public:
    KeptFile() = default;
    KeptFile(KeptFile&& other) noexcept;
    KeptFile& operator=(KeptFile&&) = delete;
    KeptFile(const KeptFile&) = delete;
    // The temporary name goes, and with it the old file unless it was put back.
    ~KeptFile();

    // Keeps what name, in the directory open as dirFd (which must stay open as long as this does),
    // leads to now; nothing, and no error, when nothing has the name.
    static KeptFile keep(int dirFd, const std::string& name, std::error_code& error);

    // Puts what was kept back in place of name, provided name still leads to the replacement
    // (whose status is given): what someone else put there since is left alone. Where nothing
    // was kept, the replacement is removed.
    std::error_code putBack(const std::string& name, const struct stat& replacement);

    // For tests: keeps copies, as where the file system has no hard links.
    static void setLinksUnavailable(bool unavailable);

private:
    int dirFd_ = -1;
    std::string linkName_;  // the old file's second name, while it has one
    Fd held_;               // the old file, open under the lock that marks a live temporary
    StagedFile copy_;       // or a copy of its content
};

}  // namespace sys
