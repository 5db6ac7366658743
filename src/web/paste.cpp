// "/paste": a POST replaces the shared text in "paste.txt" in one step; any other method shows it.
#include "store/paste.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "forms/formdata.hpp"
#include "http/loop.hpp"
#include "sys/file.hpp"
#include "text/path.hpp"
#include "web/body.hpp"
#include "web/endpoints.hpp"

namespace web {
namespace {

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
class PasteText {
public:
    // writing: whether the save's file could be opened; limit: the longest text written.
    PasteText(store::PasteSave& save, bool writing, std::size_t limit)
        : save_(save), limit_(limit), writing_(writing) {}

    std::size_t size() const { return size_; }
    bool written() const { return writing_; }

    bool take(std::string_view data) {
        add(data);
        return true;
    }

    bool fileBegin(std::string_view, std::string_view) { return false; }
    void fileData(std::string_view) {}
    bool valueBegin(std::string_view field) {
        if (field != "text" || seen_) return false;
        seen_ = true;
        return true;
    }
    void valueData(std::string_view data) { add(data); }

private:
    void add(std::string_view data) {
        size_ += data.size();
        if (writing_ && size_ <= limit_) writing_ = !save_.write(data);
    }

    store::PasteSave& save_;
    std::size_t limit_;
    bool writing_;
    bool seen_ = false;
    std::size_t size_ = 0;
};

// Reads the body into a file of its own and puts it in place of paste.txt: the answer to send.
// The page's form sends the text as the field "text" of a multipart form; any other body is the
// text itself, byte for byte.
boost::asio::awaitable<http::Response> savePaste(http::Exchange& ex, const Site& site) {
    auto contentType = ex.request().header("Content-Type");
    auto boundary = forms::formBoundary(contentType.value_or(""));

    // A body declared longer than a paste can be is refused before any of it is read.
    const limits::PasteLimits& limits = site.limits.paste;
    const std::size_t bodyLimit = boundary ? limits.text + limits.formAllowance : limits.text;
    if (checkDeclaredLength(ex, bodyLimit)) co_return pasteTooLarge();

    // The body goes to its file as it arrives, read up to the limit. Making the file, like each
    // write into it, waits on the device: off the loop.
    store::PasteSave save(site.settings.dir);
    auto open = [&save] { return save.open(); };
    const std::error_code opened = co_await http::offLoop(std::move(open));
    PasteText text(save, !opened, limits.text);
    auto buffer = std::make_unique<char[]>(limits.readPiece);
    const std::span<char> pieces(buffer.get(), limits.readPiece);
    std::error_code read;
    if (boundary) {
        forms::FormReader form(*boundary, text, site.limits.forms);
        read = co_await readCapped(ex, bodyLimit, pieces, form);
    } else {
        read = co_await readCapped(ex, bodyLimit, pieces, text);
    }
    if (read == BodyError::tooLarge) co_return pasteTooLarge();
    // A body cut short is not the text the client meant, and a form that does not parse holds
    // no text to trust.
    if (read) co_return pasteCutShort();
    if (text.size() > limits.text) co_return pasteTooLarge();
    // The flushes and the rename wait on the device: off the loop.
    if (!text.written()) co_return pasteNotStored();
    auto commit = [&save] { return save.commit(); };
    const std::error_code stored = co_await http::offLoop(std::move(commit));
    if (stored) co_return pasteNotStored();
    co_return redirectHome(ex.request(), site);
}

// Shows the saved text whole, straight from the file. A missing or unreadable file shows as an
// empty text.
boost::asio::awaitable<void> viewPaste(http::Exchange& ex, const Settings& settings) {
    http::Response res;
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.fixed = notStored;
    auto text = sys::openRegular(text::cleanPath(settings.dir + "/paste.txt"));
    if (!text || text->st.st_size == 0) {
        co_await ex.send(std::move(res));
        co_return;
    }
    const auto size = static_cast<std::uint64_t>(text->st.st_size);
    // Awaited apart from the test of its outcome: GCC 12 builds a broken coroutine frame for an
    // answer passed by value to a co_await inside an if condition.
    auto error = co_await ex.sendHeader(std::move(res), size);
    if (error) co_return;
    co_await ex.sendFile(text->fd.get(), 0, size);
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
