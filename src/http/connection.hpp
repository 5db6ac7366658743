// One HTTP/1.1 connection: reads each request's header and body under their deadlines, hands the
// request to the router, writes the answer and settles what becomes of the connection. It runs
// over a transport it is given (the Transport concept below): the TCP socket in the server
// (socket_transport.hpp), any Asio stream in memory for tests
// (tests/support/stream_transport.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "http/exchange.hpp"
#include "http/fate.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "text/ascii.hpp"

namespace http {

using Clock = std::chrono::steady_clock;

namespace connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// What a connection needs of the link it runs over.
template <class T>
concept Transport = requires(T& t, const std::array<asio::const_buffer, 2>& parts, bool on, beast::error_code& ec,
                             std::error_code& fileEc, int fd, std::uint64_t& pos, std::size_t count,
                             Clock::time_point deadline, asio::mutable_buffer buffer, ReadLimit limit) {
    // An Asio stream for reads and writes.
    t.stream();
    // The deadline of the stream's next operations; passing it ends the connection.
    t.expiresAt(deadline);
    // Sends what fits at once without suspending; `on` holds the bytes back for what follows
    // (they share segments).
    { t.trySend(parts, on, ec) } -> std::same_as<std::size_t>;
    // Sends up to count bytes of the file from pos, advancing it; 0 without an error means the
    // file ended.
    { t.sendFileSome(fd, pos, count, fileEc) } -> std::same_as<std::size_t>;
    // Holds segments back until they are full.
    t.cork(on);
    // Waits until sending can go on, at most until the deadline.
    { t.waitWritable(deadline) } -> std::same_as<asio::awaitable<std::error_code>>;
    // Reads; when the limit passes (no bytes for a while, or a last moment) the read fails but
    // the stream stays, so that the request can still be answered.
    { t.readSomeWithin(buffer, limit) } -> std::same_as<asio::awaitable<std::pair<beast::error_code, std::size_t>>>;
    t.shutdownSend(ec);
    t.close();
    // The client's address.
    { t.source() } -> std::same_as<const PeerAddress&>;
    // Whether the connection waits for the first bytes of a request: a stopping server closes
    // such a connection at once.
    t.awaitingRequest(on);
    // The server is stopping: no further request is served.
    { t.stopping() } -> std::same_as<bool>;
};

// A file body at least this large goes out corked: full segments, the tail pushed when it ends.
inline constexpr std::uint64_t corkThreshold = std::uint64_t{64} * 1024;

// Room the read buffer gets while a body is read: large reads mean few system calls.
inline constexpr std::size_t bodyReadSize = std::size_t{64} * 1024;

// The most a chunked body may carry outside its data at one place: a chunk-size line with its
// extensions, or the trailer fields. Beyond it the body is malformed, so that the framing cannot
// grow the read buffer.
inline constexpr std::size_t framingLimit = std::size_t{16} * 1024;

// Header memory each request may use on its own: what a browser's header needs, its bytes held
// in the read buffer and then in the fields. Beyond it, requests draw on a budget shared by all
// connections (sharedHeaderBudget), so that many unfinished large headers cost at most the budget
// and this much each.
inline constexpr std::size_t headerAllowance = std::size_t{4} * 1024;
HeaderBudget& sharedHeaderBudget();

// How long a closing connection keeps reading what the client still sends, so that the client
// sees the answer instead of a reset.
inline constexpr std::chrono::seconds lingerTime{2};

// Collects the request header straight into a Request (Beast's own field container caps one
// field at 64 KiB, below the header limit) and places body bytes in the buffer a handler offers.
// The fields' memory is charged to the shared header budget as it grows.
class RequestParser final : public bh::basic_parser<true> {
public:
    Request request;
    unsigned hostFields = 0;
    unsigned codingFields = 0;
    std::string codings;  // every Transfer-Encoding field's value, joined into one list

    // The charge that pays for the fields, and the bytes the header needs besides them.
    void charge(HeaderCharge& charge, std::size_t otherBytes) {
        charge_ = &charge;
        otherBytes_ = otherBytes;
    }

    void offer(std::span<char> out) {
        out_ = out;
        placed_ = 0;
    }
    std::size_t placed() const { return placed_; }

private:
    void on_request_impl(bh::verb, beast::string_view method, beast::string_view target, int version,
                         beast::error_code&) override {
        request.method.assign(method.data(), method.size());
        request.target.assign(target.data(), target.size());
        request.version = version == 10 ? 10 : 11;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(bh::field f, beast::string_view name, beast::string_view value, beast::error_code& ec) override;
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return place(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
        return place(body, ec);
    }
    void on_finish_impl(beast::error_code&) override {}

    std::size_t place(beast::string_view body, beast::error_code& ec) {
        std::size_t n = std::min(out_.size() - placed_, body.size());
        // Bytes read straight into the offered buffer are already in place.
        if (body.data() != out_.data() + placed_) std::memcpy(out_.data() + placed_, body.data(), n);
        placed_ += n;
        if (n < body.size()) ec = bh::error::need_buffer;
        return n;
    }

    HeaderCharge* charge_ = nullptr;
    std::size_t otherBytes_ = 0;
    std::size_t chargedMemory_ = 0;
    std::span<char> out_;
    std::size_t placed_ = 0;
};

// Completes the handler's view of the request; the status of the refusal for a request the
// server must refuse (bad framing, target or Host), or 0.
unsigned completeRequest(RequestParser& parser);

// Drops the empty lines a client may send before a request line (some send CRLF after a body).
// True when the buffer ends in a lone CR whose line feed is still to come.
bool skipEmptyLines(beast::flat_buffer& buffer);

// An answer's status line and header block with the common fields (Date, Content-Length when
// length is given, Connection), and the fields every answer of the router carries (`shared`)
// where the answer has none of that name. Field values have line breaks and NUL bytes replaced by
// spaces, so no value can end the header early or add fields of its own.
std::string formatHeader(const Response& res, const std::uint64_t* length, bool close, unsigned version,
                         std::span<const FixedField> shared = {});

// The whole answer the HTTP layer sends on its own before closing ("400 Bad Request").
std::string refusal(std::string_view statusLine);

inline bool bodyAllowed(unsigned status) {
    return status >= 200 && status != 204 && status != 304;
}

// One request on a connection, as the handler sees it.
template <Transport T>
class RequestExchange final : public Exchange {
public:
    RequestExchange(T& transport, beast::flat_buffer& buffer, RequestParser& parser, Request req,
                    const Timeouts& timeouts, std::span<const FixedField> sharedFields = {})
        : transport_(transport),
          buffer_(buffer),
          parser_(parser),
          req_(std::move(req)),
          readLimit_{timeouts.bodyStall},
          sendStall_(timeouts.sendStall),
          sharedFields_(sharedFields) {
        keepAlive_ = parser_.keep_alive();
        head_ = req_.method == "HEAD";
        auto expect = req_.header("Expect");
        expectContinue_ = req_.version >= 11 && expect && text::equalsIgnoreCase(*expect, "100-continue");
    }

    const Request& request() const override { return req_; }

    std::optional<std::uint64_t> declaredLength() const override {
        if (parser_.chunked()) return std::nullopt;
        auto length = parser_.content_length();
        return length ? *length : std::uint64_t{0};
    }

    asio::awaitable<BodyRead> readBody(std::span<char> buf) override {
        if (bodyError_) co_return BodyRead{0, bodyError_};
        if (parser_.is_done() || buf.empty()) co_return BodyRead{};
        if (expectContinue_ && !continueSent_ && !answered_) {
            continueSent_ = true;
            static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            transport_.expiresAt(Clock::now() + sendStall_);
            auto [ec, n] =
                co_await asio::async_write(transport_.stream(), asio::buffer(interim.data(), interim.size()), tuple);
            if (ec) co_return fail(ec, 0);
        }
        if (buffer_.size() == 0 && !parser_.chunked()) co_return co_await readBodyDirect(buf);
        // Beast reads no more than the buffer's free room: make it large, or a body arrives in
        // pieces of a few KiB, one system call each.
        if (buffer_.capacity() < bodyReadSize) buffer_.reserve(bodyReadSize);
        parser_.eager(true);  // each call decodes as much of the body as the buffer holds
        for (;;) {
            parser_.offer(buf);
            auto ec = co_await readBodyPiece();
            if (ec == bh::error::need_buffer) ec = {};
            std::size_t got = parser_.placed();
            if (ec) co_return fail(ec, got);
            if (got > 0 || parser_.is_done()) co_return BodyRead{got, {}};
        }
    }

    asio::awaitable<std::error_code> send(Response res) override {
        const bool hasBody = bodyAllowed(res.status);
        // HEAD is told the length of the body GET would get, where the answer knows it.
        std::uint64_t length = head_ && res.headLength ? *res.headLength : res.body.size();
        std::string header = answerHeader(res, hasBody ? &length : nullptr);
        std::array<asio::const_buffer, 2> parts{asio::buffer(header), asio::const_buffer{}};
        if (hasBody && !head_) parts[1] = asio::buffer(res.body);
        auto ec = sendDirect(parts, false);
        if (!ec && unsent(parts)) ec = co_await writeRest(parts);
        co_return ec;
    }

    asio::awaitable<std::error_code> sendHeader(Response res, std::uint64_t contentLength) override {
        const bool hasBody = bodyAllowed(res.status);
        std::string header = answerHeader(res, hasBody ? &contentLength : nullptr);
        remaining_ = hasBody && !head_ ? contentLength : 0;
        // The body follows at once: the header waits for it, so that both leave in one segment.
        std::array<asio::const_buffer, 2> parts{asio::buffer(header), asio::const_buffer{}};
        auto ec = sendDirect(parts, remaining_ > 0);
        if (!ec && unsent(parts)) ec = co_await writeRest(parts);
        co_return ec;
    }

    asio::awaitable<std::error_code> write(std::string_view data) override {
        if (head_ || data.empty()) co_return std::error_code{};
        std::array<asio::const_buffer, 2> parts{asio::buffer(data.data(), data.size()), asio::const_buffer{}};
        auto ec = sendDirect(parts, data.size() < remaining_);
        if (!ec && unsent(parts)) ec = co_await writeRest(parts);
        if (!ec) remaining_ -= std::min<std::uint64_t>(remaining_, data.size());
        co_return ec;
    }

    asio::awaitable<std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
        if (head_) co_return std::error_code{};
        // A large body goes out in full segments; the cork comes off when this part ends, which
        // pushes its last partial segment at once.
        const Cork cork(transport_, count >= corkThreshold);
        while (count > 0) {
            std::error_code ec;
            std::size_t n =
                transport_.sendFileSome(fd, offset, std::min<std::uint64_t>(count, std::uint64_t{1} << 30), ec);
            if (n > 0) {
                count -= n;
                remaining_ -= std::min<std::uint64_t>(remaining_, n);
                continue;
            }
            if (!ec) ec = std::make_error_code(std::errc::io_error);  // the file is shorter than announced
            if (ec == std::errc::resource_unavailable_try_again)
                ec = co_await transport_.waitWritable(Clock::now() + sendStall_);
            if (ec) {
                broken_ = true;
                co_return ec;
            }
        }
        co_return std::error_code{};
    }

    void closeAfter() override { close_ = true; }
    bool answered() const override { return answered_; }

    // Body reads from now on also give up at `latest`, however steadily the bytes come.
    void limitBodyReads(Clock::time_point latest) { readLimit_.latest = latest; }

    // What happened to the request so far.
    RequestFacts facts() const {
        RequestFacts f;
        f.clientKeepsAlive = keepAlive_;
        f.handlerCloses = close_ || transport_.stopping();
        f.closeAnnounced = closeAnnounced_;
        f.bodyDone = parser_.is_done();
        f.expectWaiting = expectContinue_ && !continueSent_ && !f.bodyDone;
        f.bodyFailed = static_cast<bool>(bodyError_);
        if (!f.bodyDone && !f.bodyFailed) {
            auto left = parser_.content_length_remaining();
            if (left) f.bodyLeft = *left;
        }
        f.answerBroken = broken_ || remaining_ > 0;
        return f;
    }

private:
    // Holds the transport's segments back until they are full while it lives.
    class Cork {
    public:
        Cork(T& transport, bool on) : transport_(on ? &transport : nullptr) {
            if (transport_) transport_->cork(true);
        }
        ~Cork() {
            if (transport_) transport_->cork(false);
        }
        Cork(const Cork&) = delete;
        Cork& operator=(const Cork&) = delete;

    private:
        T* transport_;
    };

    BodyRead fail(std::error_code ec, std::size_t got) {
        bodyError_ = ec;
        return BodyRead{got, ec};
    }

    // The header of the answer; it says "Connection: close" when the connection will not carry
    // another request, as far as that is known now.
    std::string answerHeader(const Response& res, const std::uint64_t* length) {
        answered_ = true;
        closeAnnounced_ = !staysOpen(decideFate(facts()));
        return formatHeader(res, length, closeAnnounced_, req_.version, sharedFields_);
    }

    // Small answers almost always fit the socket's send buffer, so one direct send comes first,
    // without suspending; parts are advanced past what it took. more holds the bytes back for
    // what the answer sends next; the last send of an answer never sets it, so nothing of the
    // answer waits.
    std::error_code sendDirect(std::array<asio::const_buffer, 2>& parts, bool more) {
        beast::error_code ec;
        std::size_t sent = transport_.trySend(parts, more, ec);
        if (ec && ec != asio::error::would_block) {
            broken_ = true;
            return ec;
        }
        advance(parts, sent);
        return {};
    }

    static bool unsent(const std::array<asio::const_buffer, 2>& parts) { return parts[0].size() + parts[1].size() > 0; }

    // Moves the parts past the n bytes that have been sent.
    static void advance(std::array<asio::const_buffer, 2>& parts, std::size_t n) {
        for (auto& part : parts) {
            std::size_t done = std::min(n, part.size());
            part += done;
            n -= done;
        }
    }

    // Writes what the direct send left; each write must make progress within the send stall.
    asio::awaitable<std::error_code> writeRest(std::array<asio::const_buffer, 2> parts) {
        while (unsent(parts)) {
            transport_.expiresAt(Clock::now() + sendStall_);
            auto [ec, n] = co_await transport_.stream().async_write_some(parts, tuple);
            if (ec) {
                broken_ = true;
                co_return ec;
            }
            advance(parts, n);
        }
        co_return std::error_code{};
    }

    // Reads a body of known length straight into the handler's buffer, without a copy through the
    // read buffer: the parser is then handed those bytes where they are, to count them.
    asio::awaitable<BodyRead> readBodyDirect(std::span<char> buf) {
        auto left = parser_.content_length_remaining();
        std::size_t want = left ? static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *left)) : buf.size();
        auto [ec, n] = co_await transport_.readSomeWithin(asio::buffer(buf.data(), want), readLimit_);
        if (n > 0) {
            parser_.offer(buf);
            beast::error_code parsed;
            std::size_t used = parser_.put(asio::buffer(buf.data(), n), parsed);
            // The length was asked for, so the parser takes every byte as body.
            if (!parsed && (used != n || parser_.placed() != n)) parsed = bh::error::bad_content_length;
            if (parsed) co_return fail(parsed, 0);
        }
        if (ec == asio::error::eof) {
            parser_.put_eof(ec);
            if (!ec) ec = bh::error::partial_message;
        }
        if (ec) co_return fail(ec, n);
        co_return BodyRead{n, {}};
    }

    // Decodes the next piece of the body from the buffer, reading more under the read limit
    // without closing the connection when it passes, so the handler can still answer the request.
    // Framing that outgrows its limit fails the read.
    asio::awaitable<beast::error_code> readBodyPiece() {
        for (;;) {
            if (buffer_.size() > 0) {
                beast::error_code ec;
                buffer_.consume(parser_.put(buffer_.data(), ec));
                if (ec != bh::error::need_more) co_return ec;
                if (parser_.placed() > 0) co_return beast::error_code{};
                // What is left undecoded is framing that has not yet ended.
                if (buffer_.size() >= framingLimit) co_return bh::error::bad_chunk;
            }
            std::size_t room = std::max<std::size_t>(buffer_.capacity() - buffer_.size(), 512);
            auto [ec, n] = co_await transport_.readSomeWithin(buffer_.prepare(room), readLimit_);
            buffer_.commit(n);
            if (ec == asio::error::eof) {
                parser_.put_eof(ec);
                co_return ec ? ec : bh::error::partial_message;
            }
            if (ec) co_return ec;
        }
    }

    T& transport_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    Request req_;
    ReadLimit readLimit_;
    Clock::duration sendStall_;
    std::span<const FixedField> sharedFields_;
    bool keepAlive_ = true;
    bool head_ = false;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool answered_ = false;
    bool close_ = false;
    bool closeAnnounced_ = false;
    bool broken_ = false;
    std::uint64_t remaining_ = 0;  // body bytes announced by sendHeader and not yet sent
    std::error_code bodyError_;
};

// Sends an answer of the HTTP layer's own before closing: malformed requests, oversized headers.
template <Transport T>
asio::awaitable<void> refuse(T& transport, std::string_view statusLine, const Timeouts& t) {
    std::string text = refusal(statusLine);
    transport.expiresAt(Clock::now() + t.sendStall);
    co_await asio::async_write(transport.stream(), asio::buffer(text), tuple);
}

// Ends a connection without cutting off the answer just sent: stop sending, then (lingering) read
// and drop what the client still sends for a moment, so the close does not turn into a reset.
template <Transport T>
asio::awaitable<void> closeGently(T& transport, bool linger) {
    beast::error_code ec;
    transport.shutdownSend(ec);
    if (linger && !ec) {
        transport.expiresAt(Clock::now() + lingerTime);
        static thread_local char scratch[16384];
        for (int i = 0; i < 4096; ++i) {
            auto [err, n] = co_await transport.stream().async_read_some(asio::buffer(scratch), tuple);
            if (err) break;
        }
    }
    transport.close();
}

// Parses what the buffer holds of a request header; need_more when the header has not ended.
// Most requests arrive whole with their first bytes, and need nothing else.
beast::error_code parseBuffered(beast::flat_buffer& buffer, RequestParser& parser, HeaderCharge& charge);

// Reads the rest of a request header into the parser under the read deadline. The header's
// bytes beyond the allowance are charged to the shared budget as the buffer grows; a header the
// budget cannot hold fails like one over the header limit.
template <Transport T>
asio::awaitable<beast::error_code> readHeader(T& transport, beast::flat_buffer& buffer, RequestParser& parser,
                                              HeaderCharge& charge, Clock::time_point deadline) {
    for (;;) {
        // Read into the room the buffer has, at most 64 KiB; a full buffer grows by its size, by
        // 64 KiB at most, and by exactly that (Beast's own growth doubles), so that the charge
        // matches what the buffer holds.
        std::size_t room = buffer.capacity() - buffer.size();
        if (room < 512) room = std::clamp<std::size_t>(buffer.size(), 512, 65536);
        room = std::min<std::size_t>(room, 65536);
        if (!charge.cover(buffer.size() + room + parser.request.headers.memory())) co_return bh::error::header_limit;
        buffer.max_size(std::max(buffer.capacity(), buffer.size() + room));
        auto space = buffer.prepare(room);
        buffer.max_size(std::numeric_limits<std::size_t>::max());
        transport.expiresAt(deadline);
        auto [err, n] = co_await transport.stream().async_read_some(space, tuple);
        buffer.commit(n);
        if (err == asio::error::eof)
            co_return parser.got_some() ? bh::error::partial_message : bh::error::end_of_stream;
        if (err) co_return err;
        auto ec = parseBuffered(buffer, parser, charge);
        if (ec != bh::error::need_more) co_return ec;
    }
}

// Reads and drops the rest of a request body the handler left unread. Any client may send one,
// token or not, so the whole of it must come within one body stall.
template <Transport T>
asio::awaitable<bool> drainBody(RequestExchange<T>& ex, const Timeouts& t) {
    ex.limitBodyReads(Clock::now() + t.bodyStall);
    std::array<char, 16384> scratch;
    for (;;) {
        auto r = co_await ex.readBody(scratch);
        if (r.error) co_return false;
        if (r.size == 0) co_return true;
    }
}

// Whether a header read failed on a malformed request (to be answered 400), not on the peer.
bool malformed(const beast::error_code& ec);

// Reads one request's header, hands it to the router and settles the connection. Kept apart
// from the connection loop so that its state exists only while a request is being served.
template <Transport T>
asio::awaitable<Fate> serveRequest(T& transport, beast::flat_buffer& buffer, const Router& router, const Timeouts& t,
                                   Clock::time_point start) {
    // Read the header within its time from the start, with the header limit and the shared budget.
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(headerLimit));
    parser.body_limit(boost::none);
    HeaderCharge charge(sharedHeaderBudget(), headerAllowance);
    auto ec = parseBuffered(buffer, parser, charge);
    if (ec == bh::error::need_more) ec = co_await readHeader(transport, buffer, parser, charge, start + t.header);
    if (ec) {
        // Nothing more is read as a request: give the buffer back before the answer and the close.
        buffer.clear();
        buffer.shrink_to_fit();
        if (ec == bh::error::header_limit) {
            co_await refuse(transport, "431 Request Header Fields Too Large", t);
            co_return Fate::closeLingering;
        }
        if (malformed(ec)) {
            co_await refuse(transport, "400 Bad Request", t);
            co_return Fate::closeLingering;
        }
        co_return Fate::close;
    }
    if (unsigned status = completeRequest(parser)) {
        co_await refuse(transport, status == 501 ? "501 Not Implemented" : "400 Bad Request", t);
        co_return Fate::closeLingering;
    }
    parser.request.source = transport.source();

    // Hand the request to the router, then see whether the connection can go on.
    RequestExchange<T> ex(transport, buffer, parser, std::move(parser.request), t, router.answerFields());
    co_await router.serve(ex);
    if (!ex.answered()) co_await ex.send(textError(500, "500 Internal Server Error"));
    Fate fate = decideFate(ex.facts());
    if (fate == Fate::drainThenKeepOpen) {
        const bool drained = co_await drainBody(ex, t);
        auto facts = ex.facts();
        facts.drainFailed = !drained;
        fate = decideFate(facts);
    }
    co_return fate;
}

// Serves requests on a connection until it ends, then closes it.
template <Transport T>
asio::awaitable<void> serveConnection(T& transport, const Router& router, Timeouts t) {
    beast::flat_buffer buffer;
    // The first bytes of a request are read into a small array of the connection's own, so that
    // an idle connection holds no read buffer.
    std::array<char, 512> firstBytes;
    auto start = Clock::now();
    Fate fate = Fate::close;
    for (bool first = true;; first = false) {
        if (transport.stopping()) break;
        if (first || buffer.size() == 0) {
            // Wait for a request: the first within the header time, the next under the idle
            // limit, its header time starting with its first byte.
            if (!first) buffer.shrink_to_fit();
            transport.expiresAt(first ? start + t.header : Clock::now() + t.idle);
            transport.awaitingRequest(true);
            auto [ec, n] = co_await transport.stream().async_read_some(asio::buffer(firstBytes), tuple);
            transport.awaitingRequest(false);
            if (ec) break;
            buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(firstBytes.data(), n)));
            if (!first) start = Clock::now();
        } else {
            // The next request is already buffered: let the loop's other connections run first,
            // so that one client's pipeline cannot hold the loop.
            co_await asio::post(transport.stream().get_executor(), asio::use_awaitable);
            start = Clock::now();
        }
        fate = co_await serveRequest(transport, buffer, router, t, start);
        if (fate != Fate::keepOpen) break;
    }
    if (fate == Fate::drop)
        transport.close();
    else
        co_await closeGently(transport, fate == Fate::closeLingering);
}

}  // namespace connection

using connection::serveConnection;

}  // namespace http
