// "/upload": reads a multipart form under the byte cap, then stores the files of the field "file".
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "forms/formdata.hpp"
#include "text/path.hpp"
#include "text/query.hpp"
#include "web/body.hpp"
#include "web/handlers.hpp"
#include "web/storage.hpp"
#include "web/workers.hpp"

namespace web {
namespace {

constexpr std::size_t readPiece = std::size_t{256} * 1024;

// Receives the files of the field "file" into the storage directory; other files go by.
class UploadSink final : public http::FormSink {
public:
    UploadSpool& spool() { return spool_; }
    std::vector<UploadedFile>& files() { return files_; }

    bool fileBegin(std::string_view field, std::string_view filename) override {
        if (field != "file") return false;
        files_.emplace_back(std::string(text::lastElement(filename)));
        // Once one file cannot be received, none after it will be stored: don't fill the disk.
        if (files_.size() > 1 && files_[files_.size() - 2].error())
            files_.back().drop(std::make_error_code(std::errc::operation_canceled));
        else
            spool_.place(files_.back());
        return true;
    }

    void fileData(std::string_view data) override { files_.back().append(data); }

private:
    UploadSpool spool_;  // before the files, which refer to it
    std::vector<UploadedFile> files_;
};

// Read buffers, kept per thread for the next upload rather than mapped and zeroed afresh for each.
class ReadBuffer {
public:
    ReadBuffer() {
        if (spare().empty()) {
            buffer_ = std::make_unique_for_overwrite<char[]>(readPiece);
        } else {
            buffer_ = std::move(spare().back());
            spare().pop_back();
        }
    }
    ~ReadBuffer() {
        if (spare().size() < keptBuffers) spare().push_back(std::move(buffer_));
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    char* get() const { return buffer_.get(); }

private:
    static constexpr std::size_t keptBuffers = 8;
    static std::vector<std::unique_ptr<char[]>>& spare() {
        thread_local std::vector<std::unique_ptr<char[]>> buffers;
        return buffers;
    }
    std::unique_ptr<char[]> buffer_;
};

// Every refusal of a form, whatever its cause (not a form, malformed, over the cap, a read that
// failed), is answered with this one message.
http::Response uploadRefused() {
    return http::textError(400, "upload too large");
}

http::Response uploadFailed() {
    return http::textError(500, "upload failed");
}

// Reads the whole form under the cap, its files going into the sink. Whatever ends the read
// early (too large, a read that failed, a form that does not parse), the answer is the same.
boost::asio::awaitable<std::error_code> receive(http::Exchange& ex, std::uint64_t cap, const std::string& boundary,
                                                UploadSink& sink) {
    FormBody form(boundary, sink);
    ReadBuffer buffer;
    const std::span<char> pieces(buffer.get(), readPiece);
    co_return co_await readCapped(ex, cap, pieces, form);
}

// Stores the files in body order, off the event loop: false at the first failure, after which
// none is stored. The directory is flushed once, after the last name, and before the answer.
boost::asio::awaitable<bool> storeFiles(UploadSpool& spool, std::vector<UploadedFile>& files) {
    co_return co_await offLoop([&spool, &files] {
        std::vector<std::string> names;
        names.reserve(files.size());
        for (const auto& file : files) names.push_back(file.name());
        UploadStore store(spool, names);
        bool stored =
            std::none_of(files.begin(), files.end(), [&store](UploadedFile& file) { return bool(store.save(file)); });
        return !store.finish() && stored;
    });
}

// The steps of an upload, each ending in the answer to send.
boost::asio::awaitable<http::Response> upload(http::Exchange& ex, const Site& site) {
    const dropwell::Settings& settings = site.settings;
    const http::Request& req = ex.request();

    // A body declared longer than the cap (a negative setting allows nothing) is refused before
    // any of it is asked for: the client learns at once, not after sending the cap's worth.
    const std::uint64_t cap = static_cast<std::uint64_t>(std::max<std::int64_t>(settings.maxUpload, 0));
    if (checkDeclaredLength(ex, cap)) co_return uploadRefused();

    // The form must be multipart/form-data with a boundary, under a well-formed query string.
    auto contentType = req.header("Content-Type");
    auto boundary = contentType ? http::formBoundary(*contentType) : std::nullopt;
    if (!boundary || text::parseQuery(req.rawQuery).malformed) co_return uploadRefused();

    // Read the whole form under the cap, then store its files.
    UploadSink sink;
    if (sink.spool().open(settings.dir)) {
        // Not even the spool's descriptor can be had: refused before the body, to be tried again.
        if (sink.spool().outOfDescriptors()) co_return http::textError(503, "server busy");
        co_return uploadFailed();
    }
    const std::error_code read = co_await receive(ex, cap, *boundary, sink);
    if (read) co_return uploadRefused();
    if (!co_await storeFiles(sink.spool(), sink.files())) co_return uploadFailed();
    co_return redirectHome(req, site);
}

}  // namespace

boost::asio::awaitable<void> handleUpload(http::Exchange& ex, const Site& site) {
    http::Response res = co_await upload(ex, site);
    co_await ex.send(std::move(res));
}

}  // namespace web
