// Files written before they have a name and named only once whole and flushed: unnamed
// (O_TMPFILE) where the file system has them, otherwise under a temporary name of the program's
// own pattern, which listings hide and start-up removes when a crash left one behind.
#pragma once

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
    UnnamedFile unnamed_;
    Fd named_;
    std::string tempName_;  // the named file's name until it is moved to its final one
    std::error_code error_;
};

}  // namespace sys
