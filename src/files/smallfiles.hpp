// Small files kept in memory by each event loop, so that a file asked for again and again costs
// one statx instead of an open, a read and a close. An entry serves only while the file's stamp
// (inode, size, times, mode) is still the one it was read with.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "files/fileserver.hpp"
#include "sys/file.hpp"

namespace files {

// A regular file read whole, with what answering from it needs.
struct SmallFile {
    std::string bytes;         // exactly facts.size of them
    FileFacts facts;           //
    std::string_view type;     // the content type: by the name's extension, else sniffed
    std::string modifiedText;  // Last-Modified; empty when the file has no modification time
    // The fields of the answer to a request for all of it with no condition: those of decideFile
    // as views of the texts above, then `every` (the caller's fields of constant text).
    std::array<http::FixedField, 8> plainFields;
    std::size_t plainCount = 0;
    std::span<const http::FixedField> every;
};

class SmallFiles {
public:
    // Larger files go out through sendfile. Up to this size one copy into the socket with the
    // header costs less than a second system call, and the bytes fit a socket's send buffer.
    static constexpr std::size_t largestFile = std::size_t{64} * 1024;
    // What the entries of one loop may take, their bookkeeping included; all loops together take
    // at most sharedLimit, so that many cores cannot multiply it.
    static constexpr std::size_t defaultLimit = std::size_t{1} << 20;
    static constexpr std::size_t sharedLimit = std::size_t{8} << 20;
    // A change within one tick of the timestamp clock leaves the stamp as it was, so a file is
    // kept only once its last change lies this far before the moment its status was read: any
    // change after that moment then stamps a later time. Longer than the coarsest timestamps of
    // the usual file systems (FAT's 2 s) and than the kernel's timestamp tick.
    static constexpr std::chrono::seconds settle{3};
    // An entry is read again after this long whatever its stamp says: stores through a shared
    // mapping change a file without moving its times until the kernel notices them.
    static constexpr std::chrono::seconds longest{1};

    using Clock = std::chrono::steady_clock;

    explicit SmallFiles(std::size_t limit = defaultLimit) : limit_(limit) {}
    ~SmallFiles();
    SmallFiles(const SmallFiles&) = delete;
    SmallFiles& operator=(const SmallFiles&) = delete;

    // The file kept for path while it is still what was read, checked by one statx; a file that
    // has changed, moved or gone is forgotten, and nothing is given.
    std::shared_ptr<const SmallFile> find(const std::string& path);

    // Keeps file for path: read from the file whose status is st, which was read no earlier than
    // `before` on the real clock. Nothing is kept for a file changed shortly before, or one that
    // does not fit; older entries make room, the least recently used first.
    void keep(const std::string& path, std::shared_ptr<const SmallFile> file, const struct stat& st,
              std::chrono::system_clock::time_point before);

    std::size_t count() const { return index_.size(); }
    std::size_t used() const { return used_; }

private:
    struct Entry {
        std::string path;
        std::shared_ptr<const SmallFile> file;
        sys::FileStamp stamp;
        Clock::time_point readAt;
        std::size_t charge = 0;
    };
    using Entries = std::list<Entry>;

    void forget(Entries::iterator it);

    std::size_t limit_;
    std::size_t used_ = 0;
    Entries entries_;                                                // the most recently used first
    std::unordered_map<std::string_view, Entries::iterator> index_;  // by the path each entry holds
};

// The small files of the calling thread's event loop.
SmallFiles& loopFiles();

}  // namespace files
