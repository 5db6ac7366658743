// "/upload": reads a multipart form under the byte cap, then stores the files of the field "file".
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "forms/formdata.hpp"
#include "http/loop.hpp"
#include "store/storage.hpp"
#include "text/query.hpp"
#include "web/body.hpp"
#include "web/endpoints.hpp"
#include "web/read_buffer.hpp"

namespace web {
namespace {

// Receives the files of the field "file" into the request's batch; other files go by.
class UploadSink {
public:
    explicit UploadSink(store::UploadBatch& batch) : batch_(batch) {}

    bool fileBegin(std::string_view field, std::string_view filename) {
        if (field != "file") return false;
        // The name is decided here, once: one no file can have refuses the whole form.
        if (auto name = store::StorableName::from(filename))
            batch_.add(std::move(*name));
        else
            batch_.refuse(std::make_error_code(std::errc::invalid_argument));
        return true;
    }

    void fileData(std::string_view data) { batch_.append(data); }

private:
    store::UploadBatch& batch_;
};

// Every refusal of a form, whatever its cause (not a form, malformed, over the cap, a read that
// failed), is answered with this one message.
http::Response uploadRefused() {
    return http::textError(400, "upload too large");
}

http::Response uploadFailed() {
    return http::textError(500, "upload failed");
}

// Reads the whole form under the cap, its files going into the batch. Whatever ends the read
// early (too large, a read that failed, a form that does not parse), the answer is the same.
boost::asio::awaitable<std::error_code> receive(http::Exchange& ex, const Site& site, const std::string& boundary,
                                                store::UploadBatch& batch) {
    UploadSink sink(batch);
    forms::FormReader form(boundary, sink, site.limits.forms);
    ReadBuffer buffer(site.limits.bodies);
    co_return co_await readCapped(ex, site.uploadCap, buffer.span(), form);
}

// The steps of an upload, each ending in the answer to send.
boost::asio::awaitable<http::Response> upload(http::Exchange& ex, const Site& site) {
    const Settings& settings = site.settings;
    const http::Request& req = ex.request();

    // A body declared longer than the cap (a negative setting allows nothing) is refused before
    // any of it is asked for: the client learns at once, not after sending the cap's worth.
    if (checkDeclaredLength(ex, site.uploadCap)) co_return uploadRefused();

    // The form must be multipart/form-data with a boundary, under a well-formed query string.
    auto contentType = req.header("Content-Type");
    auto boundary = forms::formBoundary(contentType.value_or(""));
    if (!boundary || text::parseQuery(req.rawQuery).malformed) co_return uploadRefused();

    // Read the whole form under the cap, its files going into the batch, then store them. Making
    // the spool and writing into it wait on the device: off the loop, as the body's pieces are.
    store::UploadBatch batch(site.limits.bodies.formWriteback);
    auto open = [&batch, &settings] { return batch.open(settings.dir); };
    const std::error_code opened = co_await http::offLoop(std::move(open));
    if (opened) {
        // Not even the spool's descriptor can be had: refused before the body, to be tried again.
        if (batch.outOfDescriptors()) co_return http::serverBusy();
        co_return uploadFailed();
    }
    const std::error_code read = co_await receive(ex, site, *boundary, batch);
    if (read) co_return uploadRefused();
    // The files are stored off the event loop; the directory is flushed once, before the answer.
    auto storeAll = [&batch] { return batch.storeAll(); };
    const std::error_code stored = co_await http::offLoop(std::move(storeAll));
    // With nothing stored, a want of descriptors is worth trying again: no file would be stored twice.
    if (stored && batch.storedCount() == 0 && store::UploadBatch::outOfDescriptors(stored))
        co_return http::serverBusy();
    if (stored) co_return uploadFailed();
    co_return redirectHome(req, site);
}

}  // namespace

boost::asio::awaitable<void> handleUpload(http::Exchange& ex, const Site& site) {
    http::Response res = co_await upload(ex, site);
    co_await ex.send(std::move(res));
}

}  // namespace web
