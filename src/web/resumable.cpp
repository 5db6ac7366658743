// "/resumable/": uploads that survive a cut connection, spoken as tus 1.0.0 (core, creation,
// creation-with-upload, termination, expiration). Each upload's bytes go to the store of partial
// uploads as they arrive and count once flushed; a whole upload is named like a form upload's
// file, and its address still tells so for as long as an unfinished one would have lived.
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
#include <vector>

#include "http/limits.hpp"
#include "http/loop.hpp"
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

}  // namespace

// The store of the site's resumable uploads, and the requests of this process that hold one of
// them (each with the exchange it answers and the loop it runs on). A client sends one request at
// a time for an upload, and only it knows the upload's address: a second request for an upload
// held means that the first one's connection is gone, though its read may wait out a stall of up
// to a minute, holding the upload. The second stops that read (on the loop that request runs on);
// the first then flushes what arrived, lets the upload go and answers, and the second goes on from
// the offset the upload has then.
class ResumableUploads {
public:
    ResumableUploads(std::string dir, const limits::ResumableLimits& limits)
        : store(std::move(dir), limits), limits_(limits) {}

    // Marks a request as holding an upload until the mark is dropped, on the request's own loop,
    // after the upload's lock is given up.
    class Mark {
    public:
        Mark(ResumableUploads& uploads, std::string id, http::Exchange& ex, boost::asio::any_io_executor loop)
            : uploads_(uploads), id_(std::move(id)) {
            std::lock_guard lock(uploads_.mutex_);
            serial_ = ++uploads_.serial_;
            uploads_.holders_.emplace(id_, Holder{&ex, std::move(loop), serial_});
        }
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        ~Mark() {
            std::lock_guard lock(uploads_.mutex_);
            auto [from, to] = uploads_.holders_.equal_range(id_);
            for (auto it = from; it != to; ++it) {
                if (it->second.serial != serial_) continue;
                uploads_.holders_.erase(it);
                break;
            }
        }

    private:
        ResumableUploads& uploads_;
        std::string id_;
        std::uint64_t serial_ = 0;
    };

    // Takes the upload from the requests of this process that hold it: their body reads stop, and
    // this waits (the limits' take-over wait at most) until they have flushed what arrived and let it go.
    boost::asio::awaitable<void> takeOver(const std::string& id) {
        if (!stopHolders(id)) co_return;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        const auto until = http::Clock::now() + limits_.takeOverWait;
        while (held(id) && http::Clock::now() < until) {
            timer.expires_after(limits_.takeOverStep);
            co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }

    store::ResumableStore store;

private:
    struct Holder {
        http::Exchange* ex;
        boost::asio::any_io_executor loop;
        std::uint64_t serial;
    };

    bool held(const std::string& id) {
        std::lock_guard lock(mutex_);
        return holders_.contains(id);
    }

    // Asks each request holding the upload to stop its body read; whether there was one.
    bool stopHolders(const std::string& id) {
        std::unique_lock lock(mutex_);
        std::vector<std::pair<std::uint64_t, boost::asio::any_io_executor>> found;
        auto [from, to] = holders_.equal_range(id);
        for (auto it = from; it != to; ++it) found.emplace_back(it->second.serial, it->second.loop);
        lock.unlock();
        // On the holding request's loop, its mark is either still there, and its exchange with
        // it, or gone: the two never run at once.
        for (auto& [serial, loop] : found) {
            boost::asio::post(loop, [this, id, serial = serial] {
                std::unique_lock lock(mutex_);
                auto [from, to] = holders_.equal_range(id);
                for (auto it = from; it != to; ++it) {
                    if (it->second.serial != serial) continue;
                    http::Exchange* ex = it->second.ex;
                    lock.unlock();
                    ex->stopBody();
                    return;
                }
            });
        }
        return !found.empty();
    }

    limits::ResumableLimits limits_;
    std::mutex mutex_;
    std::unordered_multimap<std::string, Holder> holders_;
    std::uint64_t serial_ = 0;
};

std::shared_ptr<ResumableUploads> makeResumableUploads(const std::string& dir, const limits::ResumableLimits& limits) {
    return std::make_shared<ResumableUploads>(dir, limits);
}

namespace {

// An upload a request holds: the mark goes only after the upload (its lock) is given up.
struct Held {
    std::optional<ResumableUploads::Mark> mark;
    store::PartialUpload upload;
};

// Opens an upload for writing or removing, taking it from a request of this process that holds
// it. Still locked then: another process holds it.
boost::asio::awaitable<std::error_code> takeUpload(http::Exchange& ex, ResumableUploads& uploads, std::string_view id,
                                                   Held& held) {
    const std::string key(id);
    co_await uploads.takeOver(key);
    held.mark.emplace(uploads, key, ex, co_await boost::asio::this_coro::executor);
    auto open = [&uploads, id] { return uploads.store.open(id); };
    auto opened = co_await http::offLoop(std::move(open));
    if (!opened) co_return opened.error();
    held.upload = std::move(*opened);
    co_return std::error_code{};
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
// bytes of a body cut short (a client gone or silent, a newer request, the server's stop), and of
// one that passes the length up to it, count. A stopping server gives such a body up at once.
boost::asio::awaitable<std::error_code> receive(http::Exchange& ex, store::PartialUpload& upload,
                                                const limits::BodyLimits& limits) {
    ex.yieldBodyToStop();
    PartialSink sink(upload);
    ReadBuffer buffer(limits);
    const std::error_code read = co_await readCapped(ex, upload.length() - upload.offset(), buffer.span(), sink);
    auto flush = [&upload] { return upload.flush(); };
    const std::error_code flushed = co_await http::offLoop(std::move(flush));
    co_return flushed ? flushed : read;
}

// The answer for an upload whose bytes are in: when whole, it is named and the answer says where.
boost::asio::awaitable<http::Response> settle(store::PartialUpload& upload, std::error_code read, unsigned status) {
    if (read == BodyError::readFailed) {
        // Given up, what arrived kept: a status on which clients ask for the offset and send the
        // rest (they give up on one of 400 to 499, but for 409 and 423).
        http::Response res = failure(503, "upload cut short");
        setOffset(res, upload.offset());
        co_return res;
    }
    if (read == BodyError::tooLarge) {
        http::Response res = failure(413, "upload longer than its length");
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
    res.set("Tus-Max-Size", std::to_string(site.uploadCap));
    return res;
}

// POST: a new upload, with the first of its bytes when the request brings them.
boost::asio::awaitable<http::Response> create(http::Exchange& ex, const Site& site) {
    const http::Request& req = ex.request();
    const auto length = number(req.header("Upload-Length"));
    if (!length) co_return failure(400, "Upload-Length missing or malformed");
    if (*length > site.uploadCap) {
        ex.closeAfter();
        co_return failure(413, "upload too large");
    }
    // The name it is to be stored under, decided now: a name no file can have is refused before
    // anything is held for it.
    const std::string_view metadata = req.header("Upload-Metadata").value_or("");
    std::optional<store::StorableName> name;
    if (metadata.size() <= site.limits.resumable.maxMetadata) name = store::uploadName(metadata);
    if (!name) co_return failure(400, "Upload-Metadata malformed or too long");
    const bool body = hasBody(ex);
    if (body && !isOffsetStream(req)) co_return failure(415, "body must be application/offset+octet-stream");
    if (checkDeclaredLength(ex, *length)) co_return failure(413, "body longer than the upload");

    ResumableUploads& uploads = *site.resumable;
    Held held;
    auto make = [&uploads, length = *length, metadata, &name] {
        return uploads.store.create(length, metadata, std::move(*name));
    };
    auto made = co_await http::offLoop(std::move(make));
    if (!made) co_return storeFailure(made.error());
    held.upload = std::move(*made);
    held.mark.emplace(uploads, held.upload.id(), ex, co_await boost::asio::this_coro::executor);
    std::error_code read;
    if (body) read = co_await receive(ex, held.upload, site.limits.bodies);
    http::Response res = co_await settle(held.upload, read, 201);
    if (res.status == 201) res.set("Location", std::string(resumableRoute) + held.upload.id());
    co_return res;
}

// PATCH: the next bytes, from the offset the upload has. A finished upload takes none, and tells
// a client whose last answer was lost that it is whole.
boost::asio::awaitable<http::Response> append(http::Exchange& ex, const Site& site, std::string_view id) {
    const http::Request& req = ex.request();
    if (!isOffsetStream(req)) co_return failure(415, "body must be application/offset+octet-stream");
    const auto offset = number(req.header("Upload-Offset"));
    if (!offset) co_return failure(400, "Upload-Offset missing or malformed");

    Held held;
    store::PartialUpload& upload = held.upload;
    if (auto error = co_await takeUpload(ex, *site.resumable, id, held)) co_return storeFailure(error);
    if (*offset != upload.offset()) {
        http::Response res = failure(409, "Upload-Offset is not the upload's offset");
        setOffset(res, upload.offset());
        co_return res;
    }
    if (checkDeclaredLength(ex, upload.length() - upload.offset()))
        co_return failure(413, "body longer than the upload");
    const std::error_code read = co_await receive(ex, upload, site.limits.bodies);
    co_return co_await settle(upload, read, 204);
}

boost::asio::awaitable<http::Response> status(const Site& site, std::string_view id) {
    // A client asks where to go on once its connection broke: the request it left, should it still
    // wait for bytes, is stopped, and the answer waits until it has flushed what arrived.
    ResumableUploads& uploads = *site.resumable;
    co_await uploads.takeOver(std::string(id));
    auto look = [&uploads, id] { return uploads.store.status(id); };
    const auto found = co_await http::offLoop(std::move(look));
    if (!found) co_return storeFailure(found.error());
    const store::PartialStatus& state = *found;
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

// DELETE: an unfinished upload goes with its bytes; a finished one's address is forgotten, its
// stored file left as it is.
boost::asio::awaitable<http::Response> terminate(http::Exchange& ex, const Site& site, std::string_view id) {
    Held held;
    if (auto error = co_await takeUpload(ex, *site.resumable, id, held)) co_return storeFailure(error);
    auto remove = [&held] { return held.upload.remove(); };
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
    // Clients whose platform cannot send PATCH or DELETE send a POST naming the method in this
    // field instead; no other method is turned into another.
    const std::string_view method =
        req.method == "POST" ? req.header("X-HTTP-Method-Override").value_or(req.method) : req.method;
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
    if (method == "DELETE") co_return co_await terminate(ex, site, id);
    co_return notAllowed("HEAD, PATCH, DELETE, OPTIONS");
}

}  // namespace

boost::asio::awaitable<void> handleResumable(http::Exchange& ex, const Site& site) {
    http::Response res = co_await decide(ex, site);
    co_await ex.send(std::move(res));
}

}  // namespace web
