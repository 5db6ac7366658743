// Storing uploaded files in the storage directory: names that never replace what is there, and
// contents that appear under their name only once they are whole and on the device.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "limits/limits.hpp"
#include "sys/fd.hpp"
#include "sys/staged.hpp"

namespace store {

// The longest name the usual file systems take, in bytes (NAME_MAX).
constexpr std::size_t nameMax = 255;

// The name a file is stored under, from its base name (text::lastElement): for n = 0 the name
// itself, otherwise stem-n.extension, the extension being text::extensionOf
// (photo-1.jpg, README-3, -1.profile). A result longer than nameMax loses the end of its stem,
// cut before a whole UTF-8 character, so that the extension and the number are kept; an extension
// too long to keep is cut like a stem.
std::string storedName(std::string_view name, int n);

// A name a file can be stored under, decided once where the name enters (a form's part header, a
// resumable upload's creation): the last path element of the name it was sent with. It never holds
// a NUL, at which every system call would cut it. Its candidates are shortened to fit nameMax, each
// from the whole base, so a numbered name keeps what it can of it; an empty base, like "." or "..",
// is always taken, so it is only ever stored numbered.
class StorableName {
public:
    StorableName() = default;

    // Nothing when the name holds a NUL: no file can have it.
    static std::optional<StorableName> from(std::string_view sent);

    // The name before any shortening or number.
    const std::string& base() const { return base_; }
    // The name to try the n-th time: storedName(base(), n).
    std::string candidate(int n) const { return storedName(base_, n); }

    friend bool operator==(const StorableName& name, std::string_view base) { return name.base_ == base; }

private:
    explicit StorableName(std::string base) : base_(std::move(base)) {}

    std::string base_;
};

// A share of the process's descriptors held by one file's content; given back when dropped.
class DescriptorShare {
public:
    DescriptorShare() = default;
    DescriptorShare(DescriptorShare&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    DescriptorShare& operator=(DescriptorShare&&) = delete;
    ~DescriptorShare() { release(); }

    // Takes one descriptor of the budget: half of what the process's limit leaves beyond the
    // descriptors it held at the first take, the rest left to connections and to the requests'
    // shared spools. False when the budget is spent.
    bool take();
    void release();

    // For tests: sets what is left of the budget; a negative value has it worked out afresh.
    static void setBudget(long left);

private:
    bool held_ = false;
};

// One file of a request, as plain data that its batch acts on: its name, and where its content
// waits to be stored, a staged file of its own or a byte range of the batch's spool.
struct UploadedFile {
    StorableName name;
    sys::StagedFile own;    // the content's own file, when it has one
    DescriptorShare share;  // the budget's descriptor that `own` holds
    bool inSpool = false;   // whether the content is the spool's range from offset
    std::uint64_t offset = 0;
    std::uint64_t size = 0;     // bytes of content received
    std::uint64_t written = 0;  // bytes the device has been set to writing
    std::error_code error;      // why receiving it failed: then nothing of it is stored
    std::string storedAs;       // the entry it was stored under, once stored
    // An adopted file: where it was, to be put back there should its name be taken back.
    int adoptedFromDir = -1;
    std::string adoptedFrom;
};

// The files of one request and where their contents wait: one object owns them all, from the
// spool opened before the body is read to the last file stored. The contents are written into
// staged files in the storage directory as they arrive, so that nothing shows under a name until
// the whole form has been read and the content flushed. The first file goes into the spool; each
// further one gets a file of its own while the process's descriptor budget lasts, and shares the
// spool as a byte range beyond it. A content that is all of the spool is named as it is; ranges
// are copied out when stored.
//
// Storing takes the files one after another, with blocking calls: run it off the event loops.
// A request with a file that could not be received (a write error, no space) stores none of its
// files. Everything naming needs (a descriptor to flush and read the directory, and a reserve for
// the fresh files that spool ranges are copied into) is had before the first name, so that naming
// does not run short of descriptors part way. Each file's data is flushed, then the file is given
// its base name when that is free, otherwise the first free numbered name (1, 2, ... with no upper
// end). A name is claimed atomically and anything there (a file, a directory, a symbolic link, a
// staged file's temporary name) counts as taken, so nothing is ever replaced or followed; a file
// that fails is left under no name, and the files named before it stay. The taken names are learnt
// from one directory read, the first time a name is found taken, and kept up to date as files are
// stored. Should the directory flush after the names fail, the names are taken back: a failed
// request leaves nothing new in sight.
class UploadBatch {
public:
    // writeback: the bytes of a file written before the device is set to writing them.
    explicit UploadBatch(std::uint64_t writeback = limits::BodyLimits{}.formWriteback) : writeback_(writeback) {}
    ~UploadBatch();
    UploadBatch(const UploadBatch&) = delete;
    UploadBatch& operator=(const UploadBatch&) = delete;

    // Opens the storage directory and the spool; an error when either cannot be had.
    std::error_code open(const std::string& dir);
    // Opens the storage directory alone, for files that arrive whole through adopt().
    std::error_code openDirectory(const std::string& dir);
    // Whether opening failed for want of descriptors.
    bool outOfDescriptors() const;
    // Whether an error means the process had no descriptor to give.
    static bool outOfDescriptors(std::error_code error);

    // Begins the next file, to be stored under name, and makes a place for its content. Once one
    // file cannot be received, none after it is: the disk is not filled for nothing.
    void add(StorableName name);
    // Begins the next file as one refused before its content (its name is one no file can have):
    // nothing of the batch is stored, and storeAll gives the reason.
    void refuse(std::error_code reason);
    // Adds content to the last file begun; after a failure the rest is dropped.
    void append(std::string_view data);
    // Gives up on the last file begun without trying to place its content.
    void drop(std::error_code reason);
    // Adds a file whose content is whole already, open as fd under fromName in the directory open
    // as fromDirFd (on the storage directory's file system): it is named from there, and left
    // there when it cannot be. Should its name be taken back, it is moved back to fromName: its
    // only name is never removed.
    void adopt(StorableName name, int fromDirFd, std::string fromName, sys::Fd fd);

    const std::vector<UploadedFile>& files() const { return files_; }

    // Stores every file in order with saveUpload, stopping at the first that fails (none after it
    // is stored), then flushes the directory once: the first error, if any. Nothing is named when
    // a file could not be received, or when what naming needs cannot be had.
    std::error_code storeAll();

    // The steps of storeAll(): having what naming needs (done by the first saveUpload, if not
    // before), storing one file under a free name, and the directory flush once the last file is
    // named, so that the names survive too; when that flush fails, the names made since the last
    // one are removed (an adopted file's moved back).
    std::error_code prepare();
    std::error_code saveUpload(std::size_t index);
    std::error_code finish();

    // How many files are stored under a name that stays.
    std::size_t storedCount() const { return stored_; }

private:
    void learnTakenNames();
    sys::StagedFile createFresh();
    void takeBack();

    // A name made, with the identity of its file, to be taken back only while it is still that file;
    // for an adopted file, where it came from.
    struct Named {
        std::string entry;
        struct stat st {};
        int fromDir = -1;
        std::string from;
    };

    std::uint64_t writeback_;
    sys::Fd dirFd_;
    sys::StagedFile spool_;
    std::error_code openError_;
    std::uint64_t spoolEnd_ = 0;  // where the next file's range starts
    std::size_t spoolUsers_ = 0;  // files placed in the spool
    std::vector<UploadedFile> files_;

    // What naming needs, had before the first name.
    bool prepared_ = false;
    std::error_code prepareError_;
    sys::Fd readFd_;             // the directory opened for reading: its flush and its read
    sys::Fd reserve_;            // a descriptor's place, given up just before a fresh file is made
    sys::StagedFile lastFresh_;  // the last fresh file named, holding the place for the next

    // The names of the files stored so far.
    std::vector<Named> unflushed_;  // names made since the directory was last flushed
    std::size_t stored_ = 0;
    bool learnt_ = false;                        // the directory has been read
    std::unordered_set<std::string> taken_;      // entries of the files' name families known taken
    std::unordered_map<std::string, int> next_;  // per base name, the first number not yet known taken
};

// Removes from the storage directory the temporary files that a save cut off by a crash or a kill
// left there (only names of the program's own temporary pattern are touched), and the incomplete
// uploads that expired.
void removeLeftovers(const std::string& dir, const limits::ResumableLimits& limits = {});

}  // namespace store
