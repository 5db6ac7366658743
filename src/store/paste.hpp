// Saving the shared paste text: a new text replaces paste.txt in one step, once whole and on the
// device.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "sys/fd.hpp"
#include "sys/staged.hpp"

namespace store {

// A paste on its way to paste.txt. The body is written into a staged file of its own as it
// arrives, so a paste in flight costs no memory of its size, and only replaces paste.txt once
// whole and on the device: a view or another save never meets a half-written or mixed text, a
// save that fails, is cut short or is cut off by a crash leaves the old text, and a symbolic link
// named paste.txt is replaced, not written through. A new paste.txt gets 0644 less the umask; an
// existing one keeps its permission bits.
//
// When the storage directory takes no new file but paste.txt may be written, the body waits in
// a staged file of the system's temporary directory and is then copied over paste.txt in place.
//
// Every call blocks on the device: run them off the event loops.
class PasteSave {
public:
    explicit PasteSave(std::string dir) : dir_(std::move(dir)) {}
    PasteSave(const PasteSave&) = delete;
    PasteSave& operator=(const PasteSave&) = delete;

    // Prepares the file the body goes into: an error when there is none to be had.
    std::error_code open();

    std::error_code write(std::string_view data);

    // Puts the whole text in place of paste.txt, flushed, data before name. When the new name
    // cannot be flushed, the old text is put back: a failed save shows nothing new.
    std::error_code commit();

private:
    int fd() const { return staged_.fd(); }
    std::error_code openInPlace();

    std::string dir_;
    sys::Fd dirFd_;  // the staged file's directory: before it, which names itself relative to it
    sys::StagedFile staged_;
    sys::Fd target_;
    bool inPlace_ = false;
};

}  // namespace store
