// "/paste": a POST replaces the shared text in "paste.txt" in one step; any other method shows it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "forms/formdata.hpp"
#include "sys/fd.hpp"
#include "sys/file.hpp"
#include "sys/io.hpp"
#include "sys/staged.hpp"
#include "text/path.hpp"
#include "web/body.hpp"
#include "web/handlers.hpp"
#include "web/workers.hpp"

namespace web {
namespace {

constexpr std::size_t pasteLimit = 1048576;

// A paste on its way to paste.txt. The body is written into a staged file of its own as it
// arrives, so a paste in flight costs no memory of its size, and only replaces paste.txt once
// whole and on the device: a view or another save never meets a half-written or mixed text, a
// save that fails, is cut short or is cut off by a crash leaves the old text, and a symbolic link
// named paste.txt is replaced, not written through. A new paste.txt gets 0644 less the umask; an
// existing one keeps its permission bits.
//
// When the storage directory takes no new file but paste.txt may be written, the body waits in
// a staged file of the system's temporary directory and is then copied over paste.txt in place.
class PasteSave {
public:
    explicit PasteSave(std::string dir) : dir_(std::move(dir)) {}
    PasteSave(const PasteSave&) = delete;
    PasteSave& operator=(const PasteSave&) = delete;

    // Prepares the file the body goes into: an error when there is none to be had.
    std::error_code open() {
        sys::Opened dir = sys::openDirectoryHandle(dir_);
        if (dir.error) return dir.error;
        dirFd_ = std::move(dir.fd);
        staged_ = sys::StagedFile::create(dirFd_.get(), 0644);
        if (staged_.valid()) return {};
        if (staged_.error() == std::errc::permission_denied || staged_.error() == std::errc::operation_not_permitted)
            return openInPlace();
        return staged_.error();
    }

    std::error_code write(std::string_view data) { return sys::writeAll(fd(), data); }

    // Puts the whole text in place of paste.txt, flushed, data before name: blocking calls. When
    // the new name cannot be flushed, the old text is put back: a failed save shows nothing new.
    std::error_code commit() {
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

private:
    int fd() const { return staged_.fd(); }

    // The storage directory refuses new files: stage the body elsewhere, provided paste.txt
    // itself can be written. A symbolic link there is not followed out of the directory.
    std::error_code openInPlace() {
        sys::Opened target = sys::openRegularForWriting(dir_ + "/paste.txt", 0644);
        if (target.error) return target.error;
        target_ = std::move(target.fd);
        const char* tmpdir = std::getenv("TMPDIR");
        sys::Opened elsewhere = sys::openDirectoryHandle(tmpdir && *tmpdir ? tmpdir : "/tmp");
        if (elsewhere.error) return elsewhere.error;
        dirFd_ = std::move(elsewhere.fd);
        staged_ = sys::StagedFile::create(dirFd_.get(), 0644);
        if (!staged_.valid()) return staged_.error();
        inPlace_ = true;
        return {};
    }

    std::string dir_;
    sys::Fd dirFd_;  // the staged file's directory: before it, which names itself relative to it
    sys::StagedFile staged_;
    sys::Fd target_;
    bool inPlace_ = false;
};

// The answers to a save that stores nothing; the old text stays. One text, "paste failed",
// covers both a body cut short (400) and a text that could not be stored (500).
http::Response pasteCutShort() {
    return http::textError(400, "paste failed");
}

http::Response pasteTooLarge() {
    return http::textError(413, "paste too large");
}

http::Response pasteNotStored() {
    return http::textError(500, "paste failed");
}

// The text of a save as it arrives, written into its file up to the limit. A file that cannot be
// had or written still lets the body be read, so that a body cut short or too large is answered
// as such. As a body sink it takes the whole body; as a form sink, the value of the first field
// "text", exactly its bytes.
class PasteText final : public BodySink, public forms::FormSink {
public:
    // writing: whether the save's file could be opened.
    PasteText(PasteSave& save, bool writing) : save_(save), writing_(writing) {}

    std::size_t size() const { return size_; }
    bool written() const { return writing_; }

    bool take(std::string_view data) override {
        add(data);
        return true;
    }

    bool fileBegin(std::string_view, std::string_view) override { return false; }
    void fileData(std::string_view) override {}
    bool valueBegin(std::string_view field) override {
        if (field != "text" || seen_) return false;
        seen_ = true;
        return true;
    }
    void valueData(std::string_view data) override { add(data); }

private:
    void add(std::string_view data) {
        size_ += data.size();
        if (writing_ && size_ <= pasteLimit) writing_ = !save_.write(data);
    }

    PasteSave& save_;
    bool writing_;
    bool seen_ = false;
    std::size_t size_ = 0;
};

// Room a form's framing and other fields may take in a body beside its text.
constexpr std::size_t formAllowance = std::size_t{64} * 1024;

// Reads the body into a file of its own and puts it in place of paste.txt: the answer to send.
// The page's form sends the text as the field "text" of a multipart form; any other body is the
// text itself, byte for byte.
boost::asio::awaitable<http::Response> savePaste(http::Exchange& ex, const Site& site) {
    auto contentType = ex.request().header("Content-Type");
    auto boundary = contentType ? forms::formBoundary(*contentType) : std::nullopt;

    // A body declared longer than a paste can be is refused before any of it is read.
    const std::size_t bodyLimit = boundary ? pasteLimit + formAllowance : pasteLimit;
    if (checkDeclaredLength(ex, bodyLimit)) co_return pasteTooLarge();

    // The body goes to its file as it arrives, read up to the limit. Making the file, like each
    // write into it, waits on the device: off the loop.
    PasteSave save(site.settings.dir);
    auto open = [&save] { return save.open(); };
    const std::error_code opened = co_await offLoop(std::move(open));
    PasteText text(save, !opened);
    std::optional<FormBody> form;
    if (boundary) form.emplace(*boundary, text);
    BodySink& sink = form ? static_cast<BodySink&>(*form) : text;
    constexpr std::size_t piece = std::size_t{32} * 1024;
    auto buffer = std::make_unique<char[]>(piece);
    const std::span<char> pieces(buffer.get(), piece);
    const std::error_code read = co_await readCapped(ex, bodyLimit, pieces, sink);
    if (read == BodyError::tooLarge) co_return pasteTooLarge();
    // A body cut short is not the text the client meant, and a form that does not parse holds
    // no text to trust.
    if (read) co_return pasteCutShort();
    if (text.size() > pasteLimit) co_return pasteTooLarge();
    // The flushes and the rename wait on the device: off the loop.
    if (!text.written()) co_return pasteNotStored();
    auto commit = [&save] { return save.commit(); };
    const std::error_code stored = co_await offLoop(std::move(commit));
    if (stored) co_return pasteNotStored();
    co_return redirectHome(ex.request(), site);
}

// Shows the saved text whole, straight from the file. A missing or unreadable file shows as an
// empty text.
boost::asio::awaitable<void> viewPaste(http::Exchange& ex, const dropwell::Settings& settings) {
    http::Response res;
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.fixed = notStored;
    sys::OpenedFile text = sys::openRegular(text::cleanPath(settings.dir + "/paste.txt"));
    if (text.error || text.st.st_size == 0) {
        co_await ex.send(std::move(res));
        co_return;
    }
    const auto size = static_cast<std::uint64_t>(text.st.st_size);
    // Awaited apart from the test of its outcome: GCC 12 builds a broken coroutine frame for an
    // answer passed by value to a co_await inside an if condition.
    auto error = co_await ex.sendHeader(std::move(res), size);
    if (error) co_return;
    co_await ex.sendFile(text.fd.get(), 0, size);
}

}  // namespace

boost::asio::awaitable<void> handlePaste(http::Exchange& ex, const Site& site) {
    if (ex.request().method == "POST") {
        http::Response res = co_await savePaste(ex, site);
        co_await ex.send(std::move(res));
        co_return;
    }
    co_await viewPaste(ex, site.settings);
}

}  // namespace web
