// "/resumable/": uploads that survive a cut connection, spoken as tus 1.0.0 (core, creation,
// creation-with-upload, termination, expiration). Each upload's bytes go to the store of partial
// uploads as they arrive and count once flushed; a whole upload is named like a form upload's file.
#include "store/resumable.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "messages/limits.hpp"
#include "messages/loop.hpp"
#include "text/ascii.hpp"
#include "text/date.hpp"
#include "text/escape.hpp"
#include "web/body.hpp"
#include "web/endpoints.hpp"
#include "web/read_buffer.hpp"

namespace web {
namespace {

constexpr std::string_view version = "1.0.0";
constexpr std::string_view extensions = "creation,creation-with-upload,termination,expiration";
constexpr std::string_view offsetType = "application/offset+octet-stream";

// Every answer of the route: the protocol's version, and no cache keeps an offset.
constexpr http::FixedField resumableFields[] = {{"Tus-Resumable", version}, {"Cache-Control", "no-store"}};

http::Response answer(unsigned status) {
    http::Response res;
    res.status = status;
    res.fixed = resumableFields;
    return res;
}

http::Response failure(unsigned status, std::string_view message) {
    http::Response res = http::textError(status, message);
    res.fixed = resumableFields;
    return res;
}

// A header value that is a whole non-negative decimal number.
std::optional<std::uint64_t> number(std::optional<std::string_view> value) {
    return value ? text::decimal(text::trim(*value)) : std::nullopt;
}

// Whether the body is the upload's bytes: its media type, without regard to case or parameters.
bool isOffsetStream(const http::Request& req) {
    auto type = req.header("Content-Type");
    return type && text::equalsIgnoreCase(text::trim(type->substr(0, type->find(';'))), offsetType);
}

// Whether a request brings a body at all: a length above 0, or a chunked one.
bool hasBody(http::Exchange& ex) {
    auto length = ex.declaredLength();
    return !length || *length > 0;
}

void setOffset(http::Response& res, std::uint64_t offset) {
    res.set("Upload-Offset", std::to_string(offset));
}

void setExpires(http::Response& res, std::time_t expires) {
    res.set("Upload-Expires", text::formatHttpDate(expires));
}

// Where a stored file is served.
std::string filesPath(std::string_view name) {
    return std::string(filesRoute) + text::percentEncode(name, text::isUnreserved, text::HexCase::upper);
}

http::Response storeFailure(std::error_code error) {
    using store::ResumableError;
    if (error == ResumableError::notFound) return failure(404, "no such upload");
    if (error == ResumableError::locked) return failure(423, "upload in use by another request");
    if (error == ResumableError::tooMany) return failure(503, "too many unfinished uploads");
    if (error == ResumableError::noSpace) return failure(507, "not enough space for the upload");
    return failure(500, "upload failed");
}

// The uploads whose bodies this process is receiving, each with the request that receives it. A
// client sends one request at a time for an upload, and only it knows the upload's address: a
// second request for an upload in work means that the first one's connection is gone, though its
// read may wait out a stall of up to a minute, holding the upload. The second stops that read
// (on the loop that request runs on); the first then flushes what arrived, lets the upload go and
// answers, and the second goes on from the offset the upload has then.
class Receivers {
public:
    // Marks the exchange as receiving the upload's body until the mark is dropped, on the
    // exchange's own loop.
    class Mark {
    public:
        Mark(Receivers& receivers, std::string id, std::uint64_t serial)
            : receivers_(receivers), id_(std::move(id)), serial_(serial) {}
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        ~Mark() { receivers_.drop(id_, serial_); }

    private:
        Receivers& receivers_;
        std::string id_;
        std::uint64_t serial_;
    };

    Mark mark(const std::string& id, http::Exchange& ex, boost::asio::any_io_executor loop) {
        std::lock_guard lock(mutex_);
        const std::uint64_t serial = ++serial_;
        entries_.insert_or_assign(id, Entry{&ex, std::move(loop), serial});
        return Mark(*this, id, serial);
    }

    // Whether a request of this process is receiving the upload's body.
    bool receiving(const std::string& id) {
        std::lock_guard lock(mutex_);
        return entries_.contains(id);
    }

    // Asks the request receiving the upload's body, if there is one in this process, to stop.
    void stop(const std::string& id) {
        std::unique_lock lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        const std::uint64_t serial = it->second.serial;
        auto loop = it->second.loop;
        lock.unlock();
        // On the receiving request's loop, its mark is either still there, and its exchange with
        // it, or gone: the two never run at once.
        boost::asio::post(loop, [this, id, serial] {
            std::unique_lock lock(mutex_);
            auto it = entries_.find(id);
            if (it == entries_.end() || it->second.serial != serial) return;
            http::Exchange* ex = it->second.ex;
            lock.unlock();
            ex->stopBody();
        });
    }

private:
    struct Entry {
        http::Exchange* ex;
        boost::asio::any_io_executor loop;
        std::uint64_t serial;
    };

    void drop(const std::string& id, std::uint64_t serial) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it != entries_.end() && it->second.serial == serial) entries_.erase(it);
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t serial_ = 0;
};

Receivers& receivers() {
    static Receivers all;
    return all;
}

// How long a request waits for another one of this process to let an upload go, and how often
// it looks: the other flushes what it received first.
constexpr auto takeOverWait = std::chrono::seconds(5);
constexpr auto takeOverStep = std::chrono::milliseconds(20);

// Opens an upload for writing or removing: one that a request of this process is receiving is
// taken from it. Still locked after the wait: another process holds it.
boost::asio::awaitable<std::error_code> takeUpload(const Site& site, std::string_view id,
                                                   store::PartialUpload& upload) {
    auto open = [&upload, &site, id] { return store::ResumableStore(site.settings.dir).open(id, upload); };
    std::error_code error = co_await http::offLoop(open);
    if (error != store::ResumableError::locked) co_return error;
    receivers().stop(std::string(id));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto until = http::Clock::now() + takeOverWait;
    while (error == store::ResumableError::locked && http::Clock::now() < until) {
        timer.expires_after(takeOverStep);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        error = co_await http::offLoop(open);
    }
    co_return error;
}

// Writes a body's pieces into the upload, on the worker pool.
class PartialSink {
public:
    explicit PartialSink(store::PartialUpload& upload) : upload_(upload) {}
    bool take(std::string_view data) { return upload_.write(data); }

private:
    store::PartialUpload& upload_;
};

// Reads the body into the upload up to its length, then flushes what arrived, whole or not: the
// bytes of a cut body count. A body that passes the length is refused where it passes.
boost::asio::awaitable<std::error_code> receive(http::Exchange& ex, store::PartialUpload& upload) {
    const auto mark = receivers().mark(upload.id(), ex, co_await boost::asio::this_coro::executor);
    PartialSink sink(upload);
    ReadBuffer buffer;
    const std::error_code read =
        co_await readCapped(ex, upload.length() - upload.offset(), std::span<char>(buffer.get(), readPiece), sink);
    auto flush = [&upload] { return upload.flush(); };
    const std::error_code flushed = co_await http::offLoop(std::move(flush));
    co_return flushed ? flushed : read;
}

// The answer for an upload whose bytes are in: when whole, it is named and the answer says where.
boost::asio::awaitable<http::Response> settle(store::PartialUpload& upload, std::error_code read, unsigned status) {
    if (read == BodyError::tooLarge) co_return failure(413, "upload longer than its length");
    if (read == BodyError::readFailed) {
        http::Response res = failure(400, "upload cut short");
        setOffset(res, upload.offset());
        co_return res;
    }
    if (read) co_return failure(500, "upload failed");
    http::Response res = answer(status);
    setOffset(res, upload.offset());
    if (!upload.complete()) {
        setExpires(res, upload.expires());
        co_return res;
    }
    std::string name;
    auto finish = [&upload, &name] { return upload.finish(name); };
    if (co_await http::offLoop(std::move(finish))) co_return failure(500, "upload failed");
    res.set("Content-Location", filesPath(name));
    co_return res;
}

http::Response options(const Site& site) {
    http::Response res = answer(204);
    res.set("Tus-Version", version);
    res.set("Tus-Extension", extensions);
    res.set("Tus-Max-Size", std::to_string(std::max<std::int64_t>(site.settings.maxUpload, 0)));
    return res;
}

// POST: a new upload, with the first of its bytes when the request brings them.
boost::asio::awaitable<http::Response> create(http::Exchange& ex, const Site& site) {
    const http::Request& req = ex.request();
    const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(site.settings.maxUpload, 0));
    const auto length = number(req.header("Upload-Length"));
    if (!length) co_return failure(400, "Upload-Length missing or malformed");
    if (*length > cap) {
        ex.closeAfter();
        co_return failure(413, "upload too large");
    }
    const std::string_view metadata = req.header("Upload-Metadata").value_or("");
    if (metadata.size() > store::maxMetadata || !store::parseMetadata(metadata))
        co_return failure(400, "Upload-Metadata malformed or too long");
    const bool body = hasBody(ex);
    if (body && !isOffsetStream(req)) co_return failure(415, "body must be application/offset+octet-stream");
    if (checkDeclaredLength(ex, *length)) co_return failure(413, "body longer than the upload");

    store::PartialUpload upload;
    auto make = [&upload, &site, length = *length, metadata] {
        return store::ResumableStore(site.settings.dir).create(length, metadata, upload);
    };
    if (auto error = co_await http::offLoop(std::move(make))) co_return storeFailure(error);
    std::error_code read;
    if (body) read = co_await receive(ex, upload);
    http::Response res = co_await settle(upload, read, 201);
    if (res.status == 201) res.set("Location", std::string(resumableRoute) + upload.id());
    co_return res;
}

// PATCH: the next bytes, from the offset the upload has.
boost::asio::awaitable<http::Response> append(http::Exchange& ex, const Site& site, std::string_view id) {
    const http::Request& req = ex.request();
    if (!isOffsetStream(req)) co_return failure(415, "body must be application/offset+octet-stream");
    const auto offset = number(req.header("Upload-Offset"));
    if (!offset) co_return failure(400, "Upload-Offset missing or malformed");

    store::PartialUpload upload;
    if (auto error = co_await takeUpload(site, id, upload)) co_return storeFailure(error);
    if (*offset != upload.offset()) {
        http::Response res = failure(409, "Upload-Offset is not the upload's offset");
        setOffset(res, upload.offset());
        co_return res;
    }
    if (checkDeclaredLength(ex, upload.length() - upload.offset()))
        co_return failure(413, "body longer than the upload");
    const std::error_code read = co_await receive(ex, upload);
    co_return co_await settle(upload, read, 204);
}

boost::asio::awaitable<http::Response> status(const Site& site, std::string_view id) {
    // A client asks where to go on once its connection broke: the request it left, should it still
    // wait for bytes, is stopped, and the answer waits until it has flushed what arrived.
    const std::string key(id);
    receivers().stop(key);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto until = http::Clock::now() + takeOverWait;
    while (receivers().receiving(key) && http::Clock::now() < until) {
        timer.expires_after(takeOverStep);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    store::PartialStatus state;
    auto look = [&state, &site, id] { return store::ResumableStore(site.settings.dir).status(id, state); };
    if (auto error = co_await http::offLoop(std::move(look))) co_return storeFailure(error);
    http::Response res = answer(200);
    setOffset(res, state.offset);
    res.set("Upload-Length", std::to_string(state.length));
    if (!state.metadata.empty()) res.set("Upload-Metadata", state.metadata);
    if (state.storedAs.empty())
        setExpires(res, state.expires);
    else
        res.set("Content-Location", filesPath(state.storedAs));
    co_return res;
}

boost::asio::awaitable<http::Response> terminate(const Site& site, std::string_view id) {
    store::PartialUpload upload;
    if (auto error = co_await takeUpload(site, id, upload)) co_return storeFailure(error);
    auto remove = [&upload] { return upload.remove(); };
    if (auto error = co_await http::offLoop(std::move(remove))) co_return storeFailure(error);
    co_return answer(204);
}

http::Response notAllowed(std::string_view allow) {
    http::Response res = failure(405, "method not allowed");
    res.set("Allow", allow);
    return res;
}

boost::asio::awaitable<http::Response> decide(http::Exchange& ex, const Site& site) {
    const http::Request& req = ex.request();
    // Clients whose platform cannot send PATCH or DELETE name the method in this field instead.
    const std::string_view method = req.header("X-HTTP-Method-Override").value_or(req.method);
    // The path below "/resumable/": "/" for the creation address, "/<id>" for an upload's. None
    // when the prefix arrived escaped.
    const auto below = req.subpath();
    if (!below) co_return failure(404, "no such upload");
    const std::string_view id = below->empty() ? *below : below->substr(1);
    if (method == "OPTIONS") co_return options(site);
    if (req.header("Tus-Resumable") != version) {
        http::Response res = failure(412, "Tus-Resumable 1.0.0 required");
        res.set("Tus-Version", version);
        co_return res;
    }
    if (id.empty()) {
        if (method == "POST") co_return co_await create(ex, site);
        co_return notAllowed("POST, OPTIONS");
    }
    if (!store::ResumableStore::isId(id)) co_return failure(404, "no such upload");
    if (method == "HEAD") co_return co_await status(site, id);
    if (method == "PATCH") co_return co_await append(ex, site, id);
    if (method == "DELETE") co_return co_await terminate(site, id);
    co_return notAllowed("HEAD, PATCH, DELETE, OPTIONS");
}

}  // namespace

boost::asio::awaitable<void> handleResumable(http::Exchange& ex, const Site& site) {
    http::Response res = co_await decide(ex, site);
    co_await ex.send(std::move(res));
}

}  // namespace web
