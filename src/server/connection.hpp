// One HTTP/1.1 connection: reads each request's header and body under their deadlines, hands the
// request to the router, writes the answer and settles what becomes of the connection. It runs
// over a transport it is given (the Transport concept below): the TCP socket in the server
// (socket_transport.hpp), any Asio stream in memory for tests
// (tests/support/stream_transport.hpp). This header declares the connection; the bodies of its
// templates are in impl/connection.hpp, included at the end.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "http/exchange.hpp"
#include "http/limits.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "server/fate.hpp"
#include "server/router.hpp"

namespace server {

namespace connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

// What a connection needs of the link it runs over.
template <class T>
concept Transport = requires(T& t, const std::array<asio::const_buffer, 2>& parts, bool on, beast::error_code& ec,
                             std::error_code& fileEc, int fd, std::uint64_t& pos, std::size_t count,
                             http::Clock::time_point deadline, asio::mutable_buffer buffer, http::ReadLimit limit) {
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
    { t.source() } -> std::same_as<const http::PeerAddress&>;
    // Whether the connection waits for the first bytes of a request: a stopping server closes
    // such a connection at once.
    t.awaitingRequest(on);
    // The server is stopping: no further request is served.
    { t.stopping() } -> std::same_as<bool>;
};

// The process's budget for header bytes beyond each request's allowance (HeaderLimits): a flood
// of large headers from strangers never refuses an ordinary one. What is charged is what the
// header holds: its bytes in the read buffer while it arrives, then the fields parsed from them.
// Sized by the limits' default until the listener sizes it before serving.
http::HeaderBudget& sharedHeaderBudget();

// The room a full read buffer holding `size` header bytes grows by: to the allowance by doubling,
// then by a sixteenth of what it holds, from 512 bytes up to the read step. A header of up to
// 32 KiB under the default limits leaves at most 2 KiB of room.
constexpr std::size_t headerGrowth(std::size_t size, const http::HeaderLimits& limits) {
    if (size + 512 <= limits.allowance) return std::clamp<std::size_t>(size, 512, limits.allowance - size);
    return std::clamp<std::size_t>(size / 16, 512, limits.readStep);
}

// Collects the request header straight into a Request (Beast's own field container caps one
// field at 64 KiB, below the header limit) and places body bytes in the buffer a handler offers.
class RequestParser final : public bh::basic_parser<true> {
public:
    http::Request request;
    unsigned hostFields = 0;
    unsigned codingFields = 0;
    std::string codings;  // every Transfer-Encoding field's value, joined into one list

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

    std::span<char> out_;
    std::size_t placed_ = 0;
};

// Completes the handler's view of the request. For a request the server must refuse (bad
// framing, target or Host), the status of the refusal; nothing for a request to serve.
std::optional<unsigned> completeRequest(RequestParser& parser);

// Drops the empty lines a client may send before a request line (some send CRLF after a body).
// True when the buffer ends in a lone CR whose line feed is still to come.
bool skipEmptyLines(beast::flat_buffer& buffer);

// An answer's status line and header block with the common fields (Date, Content-Length when
// length is given, Connection), and the fields every answer of the router carries (`shared`)
// where the answer has none of that name. Field values have line breaks and NUL bytes replaced by
// spaces, so no value can end the header early or add fields of its own.
std::string formatHeader(const http::Response& res, const std::uint64_t* length, bool close, unsigned version,
                         std::span<const http::FixedField> shared = {});

// The whole answer the HTTP layer sends on its own before closing ("400 Bad Request").
std::string refusal(std::string_view statusLine);

inline bool bodyAllowed(unsigned status) {
    return status >= 200 && status != 204 && status != 304;
}

// One request on a connection, as the handler sees it.
template <Transport T>
class RequestExchange final : public http::Exchange {
public:
    RequestExchange(T& transport, beast::flat_buffer& buffer, RequestParser& parser, http::Request req,
                    const http::Limits& limits, std::span<const http::FixedField> sharedFields = {});

    const http::Request& request() const override { return req_; }
    std::optional<std::uint64_t> declaredLength() const override;
    asio::awaitable<http::BodyRead> readBody(std::span<char> buf) override;
    asio::awaitable<std::error_code> send(http::Response res) override;
    asio::awaitable<std::error_code> sendWith(http::Response res, std::string_view body) override;
    asio::awaitable<std::error_code> sendHeader(http::Response res, std::uint64_t contentLength) override;
    asio::awaitable<std::error_code> write(std::string_view data) override;
    asio::awaitable<std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override;
    void trustBody() override { readLimit_.stall = trustedStall_; }
    void stopBody() override;
    void yieldBodyToStop() override { readLimit_.yieldsToStop = true; }
    void closeAfter() override { close_ = true; }
    bool answered() const override { return answered_; }

    // Body reads from now on give up at `latest`, however steadily the bytes come, and after
    // `stall` without a byte.
    void limitBodyReads(http::Clock::time_point latest, http::Clock::duration stall) {
        readLimit_.latest = latest;
        readLimit_.stall = stall;
    }

    // What happened to the request so far.
    RequestFacts facts() const;

private:
    // Holds the transport's segments back until they are full while it lives.
    class Cork;

    http::BodyRead fail(std::error_code ec, std::size_t got);

    // The header of the answer; it says "Connection: close" when the connection will not carry
    // another request, as far as that is known now.
    std::string answerHeader(const http::Response& res, const std::uint64_t* length);

    // Small answers almost always fit the socket's send buffer, so one direct send comes first,
    // without suspending; parts are advanced past what it took. more holds the bytes back for
    // what the answer sends next; the last send of an answer never sets it, so nothing of the
    // answer waits.
    std::error_code sendDirect(std::array<asio::const_buffer, 2>& parts, bool more);

    // The header of a whole answer with body into header, and its direct send; parts are left
    // holding what the send did not take.
    std::error_code sendWholeDirect(const http::Response& res, std::string_view body, std::string& header,
                                    std::array<asio::const_buffer, 2>& parts);

    static bool unsent(const std::array<asio::const_buffer, 2>& parts);

    // Moves the parts past the n bytes that have been sent.
    static void advance(std::array<asio::const_buffer, 2>& parts, std::size_t n);

    // Writes what the direct send left; each write must make progress within the send stall.
    asio::awaitable<std::error_code> writeRest(std::array<asio::const_buffer, 2> parts);

    // Reads a body of known length straight into the handler's buffer, without a copy through the
    // read buffer: the parser is then handed those bytes where they are, to count them.
    asio::awaitable<http::BodyRead> readBodyDirect(std::span<char> buf);

    // Decodes the next piece of the body from the buffer, reading more under the read limit
    // without closing the connection when it passes, so the handler can still answer the request.
    // Framing that outgrows its limit fails the read.
    asio::awaitable<beast::error_code> readBodyPiece();

    T& transport_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    http::Request req_;
    const http::ConnectionLimits& limits_;
    http::ReadLimit readLimit_;
    http::Clock::duration trustedStall_;
    http::Clock::duration sendStall_;
    std::span<const http::FixedField> sharedFields_;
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
asio::awaitable<void> refuse(T& transport, std::string_view statusLine, const http::Timeouts& t);

// Ends a connection without cutting off the answer just sent: stop sending, then (lingering) read
// and drop what the client still sends for `linger`, so the close does not turn into a reset.
template <Transport T>
asio::awaitable<void> closeGently(T& transport, std::optional<http::Clock::duration> linger);

// Parses what the buffer holds of a request header; need_more when the header has not ended.
// Most requests arrive whole with their first bytes, and need nothing else. The charge covers the
// buffered bytes of a header that has not ended, and the fields of one that has; a header the
// budget cannot hold fails like one over the header limit.
beast::error_code parseBuffered(beast::flat_buffer& buffer, RequestParser& parser, http::HeaderCharge& charge,
                                const http::Limits& limits);

// Reads the rest of a request header into the parser under the read deadline, the read buffer
// growing by at most the read step beyond the bytes it holds.
template <Transport T>
asio::awaitable<beast::error_code> readHeader(T& transport, beast::flat_buffer& buffer, RequestParser& parser,
                                              http::HeaderCharge& charge, http::Clock::time_point deadline,
                                              const http::Limits& limits);

// Reads and drops the rest of a request body the handler left unread. Any client may send one,
// token or not, so the whole of it must come within one body stall, trusted or not.
template <Transport T>
asio::awaitable<bool> drainBody(RequestExchange<T>& ex, const http::Timeouts& t);

// Whether a header read failed on a malformed request (to be answered 400), not on the peer.
bool malformed(const beast::error_code& ec);

// Reads one request's header, hands it to the router and settles the connection. Kept apart
// from the connection loop so that its state exists only while a request is being served.
template <Transport T>
asio::awaitable<Fate> serveRequest(T& transport, beast::flat_buffer& buffer, const Router& router,
                                   const http::Limits& limits, http::Clock::time_point start);

// Hands a request whose header has been read to the router, and settles the connection. Apart
// from the header's reading, so that a connection still waiting for its header holds no room for
// the exchange in its coroutine frame.
template <Transport T>
asio::awaitable<Fate> answerRequest(T& transport, beast::flat_buffer& buffer, RequestParser& parser,
                                    const Router& router, const http::Limits& limits);

// Serves requests on a connection until it ends, then closes it. The limits outlive it, as the
// router does.
template <Transport T>
asio::awaitable<void> serveConnection(T& transport, const Router& router, const http::Limits& limits);

}  // namespace connection

using connection::serveConnection;

}  // namespace server

#include "server/impl/connection.hpp"
