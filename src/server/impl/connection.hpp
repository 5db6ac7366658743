// The bodies of the connection's templates, declared in http/connection.hpp, which includes this
// file at its end. Members of RequestExchange are marked inline, as they were inside the class.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <limits>

#include "http/loop.hpp"
#include "server/connection.hpp"
#include "text/ascii.hpp"

namespace server::connection {

inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

template <Transport T>
class RequestExchange<T>::Cork {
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

template <Transport T>
inline RequestExchange<T>::RequestExchange(T& transport, beast::flat_buffer& buffer, RequestParser& parser,
                                           http::Request req, const http::Limits& limits,
                                           std::span<const http::FixedField> sharedFields)
    : transport_(transport),
      buffer_(buffer),
      parser_(parser),
      req_(std::move(req)),
      limits_(limits.connection),
      readLimit_{limits.timeouts.bodyStall},
      trustedStall_(limits.timeouts.trustedBodyStall),
      sendStall_(limits.timeouts.sendStall),
      sharedFields_(sharedFields) {
    keepAlive_ = parser_.keep_alive();
    head_ = req_.method == "HEAD";
    auto expect = req_.header("Expect");
    expectContinue_ = req_.version >= 11 && expect && text::equalsIgnoreCase(*expect, "100-continue");
}

template <Transport T>
inline std::optional<std::uint64_t> RequestExchange<T>::declaredLength() const {
    if (parser_.chunked()) return std::nullopt;
    auto length = parser_.content_length();
    return length ? *length : std::uint64_t{0};
}

template <Transport T>
inline asio::awaitable<http::BodyRead> RequestExchange<T>::readBody(std::span<char> buf) {
    if (bodyError_) co_return http::BodyRead{0, bodyError_};
    if (parser_.is_done() || buf.empty()) co_return http::BodyRead{};
    if (expectContinue_ && !continueSent_ && !answered_) {
        continueSent_ = true;
        static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        transport_.expiresAt(http::Clock::now() + sendStall_);
        auto [ec, n] =
            co_await asio::async_write(transport_.stream(), asio::buffer(interim.data(), interim.size()), tuple);
        if (ec) co_return fail(ec, 0);
    }
    if (buffer_.size() == 0 && !parser_.chunked()) co_return co_await readBodyDirect(buf);
    // Beast reads no more than the buffer's free room: make it large, or a body arrives in
    // pieces of a few KiB, one system call each.
    if (buffer_.capacity() < limits_.bodyReadSize) buffer_.reserve(limits_.bodyReadSize);
    parser_.eager(true);  // each call decodes as much of the body as the buffer holds
    for (;;) {
        parser_.offer(buf);
        auto ec = co_await readBodyPiece();
        if (ec == bh::error::need_buffer) ec = {};
        std::size_t got = parser_.placed();
        if (ec) co_return fail(ec, got);
        if (got > 0 || parser_.is_done()) co_return http::BodyRead{got, {}};
    }
}

template <Transport T>
inline asio::awaitable<std::error_code> RequestExchange<T>::send(http::Response res) {
    std::string header;
    std::array<asio::const_buffer, 2> parts;
    auto ec = sendWholeDirect(res, res.body, header, parts);
    if (!ec && unsent(parts)) ec = co_await writeRest(parts);
    co_return ec;
}

template <Transport T>
inline asio::awaitable<std::error_code> RequestExchange<T>::sendWith(http::Response res, std::string_view body) {
    std::string header;
    std::array<asio::const_buffer, 2> parts;
    auto ec = sendWholeDirect(res, body, header, parts);
    if (!ec && unsent(parts)) ec = co_await writeRest(parts);
    co_return ec;
}

template <Transport T>
inline asio::awaitable<std::error_code> RequestExchange<T>::sendHeader(http::Response res,
                                                                       std::uint64_t contentLength) {
    const bool hasBody = bodyAllowed(res.status);
    std::string header = answerHeader(res, hasBody ? &contentLength : nullptr);
    remaining_ = hasBody && !head_ ? contentLength : 0;
    // The body follows at once: the header waits for it, so that both leave in one segment.
    std::array<asio::const_buffer, 2> parts{asio::buffer(header), asio::const_buffer{}};
    auto ec = sendDirect(parts, remaining_ > 0);
    if (!ec && unsent(parts)) ec = co_await writeRest(parts);
    co_return ec;
}

template <Transport T>
inline asio::awaitable<std::error_code> RequestExchange<T>::write(std::string_view data) {
    if (head_ || data.empty()) co_return std::error_code{};
    std::array<asio::const_buffer, 2> parts{asio::buffer(data.data(), data.size()), asio::const_buffer{}};
    auto ec = sendDirect(parts, data.size() < remaining_);
    if (!ec && unsent(parts)) ec = co_await writeRest(parts);
    if (!ec) remaining_ -= std::min<std::uint64_t>(remaining_, data.size());
    co_return ec;
}

template <Transport T>
inline asio::awaitable<std::error_code> RequestExchange<T>::sendFile(int fd, std::uint64_t offset,
                                                                     std::uint64_t count) {
    if (head_) co_return std::error_code{};
    // A large body goes out in full segments; the cork comes off when this part ends, which
    // pushes its last partial segment at once.
    const Cork cork(transport_, count >= limits_.corkThreshold);
    while (count > 0) {
        std::error_code ec;
        std::size_t n = transport_.sendFileSome(fd, offset, std::min<std::uint64_t>(count, std::uint64_t{1} << 30), ec);
        if (n > 0) {
            count -= n;
            remaining_ -= std::min<std::uint64_t>(remaining_, n);
            continue;
        }
        if (!ec) ec = std::make_error_code(std::errc::io_error);  // the file is shorter than announced
        if (ec == std::errc::resource_unavailable_try_again)
            ec = co_await transport_.waitWritable(http::Clock::now() + sendStall_);
        if (ec) {
            broken_ = true;
            co_return ec;
        }
    }
    co_return std::error_code{};
}

template <Transport T>
inline void RequestExchange<T>::stopBody() {
    close_ = true;
    // Every read from now on is past its last moment; the transport wakes one that waits.
    readLimit_.latest = http::Clock::time_point::min();
    if constexpr (requires { transport_.stopReading(); }) transport_.stopReading();
}

template <Transport T>
inline RequestFacts RequestExchange<T>::facts() const {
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

template <Transport T>
inline http::BodyRead RequestExchange<T>::fail(std::error_code ec, std::size_t got) {
    bodyError_ = ec;
    return http::BodyRead{got, ec};
}

template <Transport T>
inline std::string RequestExchange<T>::answerHeader(const http::Response& res, const std::uint64_t* length) {
    answered_ = true;
    closeAnnounced_ = !staysOpen(decideFate(facts(), limits_.drainLimit));
    return formatHeader(res, length, closeAnnounced_, req_.version, sharedFields_);
}

template <Transport T>
inline std::error_code RequestExchange<T>::sendWholeDirect(const http::Response& res, std::string_view body,
                                                           std::string& header,
                                                           std::array<asio::const_buffer, 2>& parts) {
    const bool hasBody = bodyAllowed(res.status);
    // HEAD is told the length of the body GET would get, where the answer knows it.
    std::uint64_t length = head_ && res.headLength ? *res.headLength : body.size();
    header = answerHeader(res, hasBody ? &length : nullptr);
    parts = {asio::buffer(header), asio::const_buffer{}};
    if (hasBody && !head_) parts[1] = asio::buffer(body.data(), body.size());
    return sendDirect(parts, false);
}

template <Transport T>
inline std::error_code RequestExchange<T>::sendDirect(std::array<asio::const_buffer, 2>& parts, bool more) {
    beast::error_code ec;
    std::size_t sent = transport_.trySend(parts, more, ec);
    if (ec && ec != asio::error::would_block) {
        broken_ = true;
        return ec;
    }
    advance(parts, sent);
    return {};
}

template <Transport T>
inline bool RequestExchange<T>::unsent(const std::array<asio::const_buffer, 2>& parts) {
    return parts[0].size() + parts[1].size() > 0;
}

template <Transport T>
inline void RequestExchange<T>::advance(std::array<asio::const_buffer, 2>& parts, std::size_t n) {
    for (auto& part : parts) {
        std::size_t done = std::min(n, part.size());
        part += done;
        n -= done;
    }
}

template <Transport T>
inline asio::awaitable<std::error_code> RequestExchange<T>::writeRest(std::array<asio::const_buffer, 2> parts) {
    while (unsent(parts)) {
        transport_.expiresAt(http::Clock::now() + sendStall_);
        auto [ec, n] = co_await transport_.stream().async_write_some(parts, tuple);
        if (ec) {
            broken_ = true;
            co_return ec;
        }
        advance(parts, n);
    }
    co_return std::error_code{};
}

template <Transport T>
inline asio::awaitable<http::BodyRead> RequestExchange<T>::readBodyDirect(std::span<char> buf) {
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
    co_return http::BodyRead{n, {}};
}

template <Transport T>
inline asio::awaitable<beast::error_code> RequestExchange<T>::readBodyPiece() {
    for (;;) {
        if (buffer_.size() > 0) {
            beast::error_code ec;
            buffer_.consume(parser_.put(buffer_.data(), ec));
            if (ec != bh::error::need_more) co_return ec;
            if (parser_.placed() > 0) co_return beast::error_code{};
            // What is left undecoded is framing that has not yet ended.
            if (buffer_.size() >= limits_.framingLimit) co_return bh::error::bad_chunk;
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

template <Transport T>
asio::awaitable<void> refuse(T& transport, std::string_view statusLine, const http::Timeouts& t) {
    std::string text = refusal(statusLine);
    transport.expiresAt(http::Clock::now() + t.sendStall);
    co_await asio::async_write(transport.stream(), asio::buffer(text), tuple);
}

template <Transport T>
asio::awaitable<void> closeGently(T& transport, std::optional<http::Clock::duration> linger) {
    beast::error_code ec;
    transport.shutdownSend(ec);
    if (linger && !ec) {
        transport.expiresAt(http::Clock::now() + *linger);
        static thread_local char scratch[16384];
        for (int i = 0; i < 4096; ++i) {
            auto [err, n] = co_await transport.stream().async_read_some(asio::buffer(scratch), tuple);
            if (err) break;
        }
    }
    transport.close();
}

template <Transport T>
asio::awaitable<beast::error_code> readHeader(T& transport, beast::flat_buffer& buffer, RequestParser& parser,
                                              http::HeaderCharge& charge, http::Clock::time_point deadline,
                                              const http::Limits& limits) {
    for (;;) {
        // Read into the room the buffer has, at most the read step. A full buffer grows by
        // exactly its room (Beast's own growth doubles): up to the allowance by doubling, beyond
        // it by a sixteenth of its bytes, so that the room nobody is charged for, which the read
        // holds while it waits, stays small beside them, and the copies stay few.
        std::size_t room = buffer.capacity() - buffer.size();
        if (room < 512) room = headerGrowth(buffer.size(), limits.header);
        room = std::min(room, limits.header.readStep);
        buffer.max_size(std::max(buffer.capacity(), buffer.size() + room));
        auto space = buffer.prepare(room);
        buffer.max_size(std::numeric_limits<std::size_t>::max());
        transport.expiresAt(deadline);
        auto [err, n] = co_await transport.stream().async_read_some(space, tuple);
        buffer.commit(n);
        if (err == asio::error::eof)
            co_return parser.got_some() ? bh::error::partial_message : bh::error::end_of_stream;
        if (err) co_return err;
        auto ec = parseBuffered(buffer, parser, charge, limits);
        if (ec != bh::error::need_more) co_return ec;
    }
}

template <Transport T>
asio::awaitable<bool> drainBody(RequestExchange<T>& ex, const http::Timeouts& t) {
    ex.limitBodyReads(http::Clock::now() + t.bodyStall, t.bodyStall);
    std::array<char, 16384> scratch;
    for (;;) {
        auto r = co_await ex.readBody(scratch);
        if (r.error) co_return false;
        if (r.size == 0) co_return true;
    }
}

template <Transport T>
asio::awaitable<Fate> serveRequest(T& transport, beast::flat_buffer& buffer, const Router& router,
                                   const http::Limits& limits, http::Clock::time_point start) {
    const http::Timeouts& t = limits.timeouts;
    // Read the header within its time from the start, with the header limit and the shared budget.
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header.limit));
    parser.body_limit(boost::none);
    http::HeaderCharge charge(sharedHeaderBudget(), limits.header.allowance);
    auto ec = parseBuffered(buffer, parser, charge, limits);
    if (ec == bh::error::need_more)
        ec = co_await readHeader(transport, buffer, parser, charge, start + t.header, limits);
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
    if (const auto refused = completeRequest(parser)) {
        co_await refuse(transport, *refused == 501 ? "501 Not Implemented" : "400 Bad Request", t);
        co_return Fate::closeLingering;
    }
    parser.request.source = transport.source();
    co_return co_await answerRequest(transport, buffer, parser, router, limits);
}

template <Transport T>
asio::awaitable<Fate> answerRequest(T& transport, beast::flat_buffer& buffer, RequestParser& parser,
                                    const Router& router, const http::Limits& limits) {
    // Hand the request to the router, which marks what its handler is given, then see whether the
    // connection can go on.
    Router::Decision decision = router.decide(parser.request);
    RequestExchange<T> ex(transport, buffer, parser, std::move(parser.request), limits, router.answerFields());
    co_await router.serve(ex, std::move(decision));
    if (!ex.answered()) co_await ex.send(http::textError(500, "500 Internal Server Error"));
    Fate fate = decideFate(ex.facts(), limits.connection.drainLimit);
    if (fate == Fate::drainThenKeepOpen) {
        const bool drained = co_await drainBody(ex, limits.timeouts);
        auto facts = ex.facts();
        facts.drainFailed = !drained;
        fate = decideFate(facts, limits.connection.drainLimit);
    }
    co_return fate;
}

template <Transport T>
asio::awaitable<void> serveConnection(T& transport, const Router& router, const http::Limits& limits) {
    const http::Timeouts& t = limits.timeouts;
    beast::flat_buffer buffer;
    // The first bytes of a request are read into a small array of the connection's own, so that
    // an idle connection holds no read buffer.
    std::array<char, 512> firstBytes;
    auto start = http::Clock::now();
    Fate fate = Fate::close;
    for (bool first = true;; first = false) {
        if (transport.stopping()) break;
        if (first || buffer.size() == 0) {
            // Wait for a request: the first within the header time, the next under the idle
            // limit, its header time starting with its first byte.
            if (!first) buffer.shrink_to_fit();
            transport.expiresAt(first ? start + t.header : http::Clock::now() + t.idle);
            transport.awaitingRequest(true);
            auto [ec, n] = co_await transport.stream().async_read_some(asio::buffer(firstBytes), tuple);
            transport.awaitingRequest(false);
            if (ec) break;
            buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(firstBytes.data(), n)));
            if (!first) start = http::Clock::now();
        } else {
            // The next request is already buffered: let the loop's other connections run first,
            // so that one client's pipeline cannot hold the loop.
            co_await http::letOthersRun();
            start = http::Clock::now();
        }
        fate = co_await serveRequest(transport, buffer, router, limits, start);
        if (fate != Fate::keepOpen) break;
    }
    if (fate == Fate::drop)
        transport.close();
    else
        co_await closeGently(transport, fate == Fate::closeLingering
                                            ? std::optional<http::Clock::duration>(limits.connection.linger)
                                            : std::nullopt);
}

}  // namespace server::connection
