// Serving connections over Beast: the request header and body under their deadlines, answers
// written by hand and sent directly, file bodies through sendfile, and the accept loop.
#include "http/server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "http/date.hpp"
#include "http/exchange.hpp"
#include "http/router.hpp"
#include "http/target.hpp"
#include "sys/errors.hpp"
#include "sys/log.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// A file body at least this large goes out corked: full segments, the tail pushed when it ends.
constexpr std::uint64_t corkThreshold = std::uint64_t{64} * 1024;

// An answer that leaves more unread body than this closes the connection instead of draining it.
constexpr std::uint64_t drainLimit = std::uint64_t{256} * 1024;

// Room the read buffer gets while a body is read: large reads mean few system calls.
constexpr std::size_t bodyReadSize = std::size_t{64} * 1024;

// The most a chunked body may carry outside its data at one place: a chunk-size line with its
// extensions, or the trailer fields. Beyond it the body is malformed, so that the framing cannot
// grow the read buffer.
constexpr std::size_t framingLimit = std::size_t{16} * 1024;

// Header memory each request may use on its own; beyond it, requests draw on a budget shared by
// all connections, so that many unfinished huge headers cannot exhaust memory.
constexpr std::size_t headerAllowance = std::size_t{64} * 1024;
constexpr std::size_t headerBudgetSize = std::size_t{64} * 1024 * 1024;

HeaderBudget& sharedHeaderBudget() {
    static HeaderBudget budget(headerBudgetSize);
    return budget;
}

// How long a closing connection keeps reading what the client still sends, so that the
// client sees the answer instead of a reset.
constexpr std::chrono::seconds lingerTime{2};

// Date headers change once a second; formatting one per answer is wasted work.
const std::string& currentDate() {
    thread_local std::time_t cachedAt = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cachedAt = now;
        cached = formatHttpDate(now);
    }
    return cached;
}

bool bodyAllowed(unsigned status) {
    return status >= 200 && status != 204 && status != 304;
}

// Collects the request header straight into a Request (Beast's own field container caps one
// field at 64 KiB, below the header limit) and places body bytes in the buffer a handler offers.
// The fields' memory is charged to the shared header budget as it grows.
class Parser final : public bh::basic_parser<true> {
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
    void on_field_impl(bh::field f, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
        request.headers.add(name, value);
        if (f == bh::field::host) ++hostFields;
        if (f == bh::field::transfer_encoding) {
            if (codingFields++ > 0) codings.append(",");
            codings.append(value.data(), value.size());
        }
        // The fields grow by doubling: the charge changes only when they do.
        if (charge_ && request.headers.memory() != chargedMemory_) {
            chargedMemory_ = request.headers.memory();
            if (!charge_->cover(otherBytes_ + chargedMemory_ + codings.capacity())) ec = bh::error::header_limit;
        }
    }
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
        std::memcpy(out_.data() + placed_, body.data(), n);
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

class Connection final : public Exchange {
public:
    Connection(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, Request req,
               Clock::time_point readDeadline, Clock::time_point writeDeadline)
        : stream_(stream),
          buffer_(buffer),
          parser_(parser),
          req_(std::move(req)),
          readDeadline_(readDeadline),
          writeDeadline_(writeDeadline) {
        keepAlive_ = parser_.keep_alive();
        head_ = req_.method == "HEAD";
        auto expect = req_.header("Expect");
        expectContinue_ = req_.version >= 11 && expect && equalsIgnoreCase(*expect, "100-continue");
    }

    const Request& request() const override { return req_; }

    asio::awaitable<BodyRead> readBody(std::span<char> buf) override {
        if (bodyError_) co_return BodyRead{0, bodyError_};
        if (parser_.is_done() || buf.empty()) co_return BodyRead{};
        if (expectContinue_ && !continueSent_ && !answered_) {
            continueSent_ = true;
            static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_at(writeDeadline_);
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(interim.data(), interim.size()), tuple);
            if (ec) co_return fail(ec, 0);
        }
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
        std::string header = serializeHeader(res, hasBody ? &length : nullptr);
        std::array<asio::const_buffer, 2> parts{asio::buffer(header), asio::const_buffer{}};
        if (hasBody && !head_) parts[1] = asio::buffer(res.body);
        auto ec = sendNow(parts, false);
        if (!ec && unsent(parts)) ec = co_await writeRest(parts);
        if (ec) broken_ = true;
        co_return ec;
    }

    asio::awaitable<std::error_code> sendHeader(Response res, std::uint64_t contentLength) override {
        const bool hasBody = bodyAllowed(res.status);
        std::string header = serializeHeader(res, hasBody ? &contentLength : nullptr);
        remaining_ = hasBody && !head_ ? contentLength : 0;
        // The body follows at once: the header waits for it, so that both leave in one segment.
        std::array<asio::const_buffer, 2> parts{asio::buffer(header), asio::const_buffer{}};
        auto ec = sendNow(parts, remaining_ > 0);
        if (!ec && unsent(parts)) ec = co_await writeRest(parts);
        if (ec) broken_ = true;
        co_return ec;
    }

    asio::awaitable<std::error_code> write(std::string_view data) override {
        if (head_ || data.empty()) co_return std::error_code{};
        std::array<asio::const_buffer, 2> parts{asio::buffer(data.data(), data.size()), asio::const_buffer{}};
        auto ec = sendNow(parts, data.size() < remaining_);
        if (!ec && unsent(parts)) ec = co_await writeRest(parts);
        if (ec) {
            broken_ = true;
            co_return ec;
        }
        remaining_ -= std::min<std::uint64_t>(remaining_, data.size());
        co_return ec;
    }

    asio::awaitable<std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
        if (head_) co_return std::error_code{};
        // A large body goes out in full segments; the cork comes off when this part ends, which
        // pushes its last partial segment at once.
        const Cork cork(stream_.socket().native_handle(), count >= corkThreshold);
        auto pos = static_cast<off_t>(offset);
        auto& sock = stream_.socket();
        while (count > 0) {
            std::size_t chunk = std::min<std::uint64_t>(count, std::uint64_t{1} << 30);
            ssize_t n = ::sendfile(sock.native_handle(), fd, &pos, chunk);
            if (n > 0) {
                count -= static_cast<std::uint64_t>(n);
                remaining_ -= std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(n));
                continue;
            }
            if (n == 0) {  // the file is shorter than announced
                broken_ = true;
                co_return std::make_error_code(std::errc::io_error);
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                broken_ = true;
                co_return std::error_code(errno, std::system_category());
            }
            if (auto wait = co_await waitWritable()) {
                broken_ = true;
                co_return wait;
            }
        }
        co_return std::error_code{};
    }

    void closeAfter() override { close_ = true; }
    bool answered() const override { return answered_; }

    // The connection cannot carry another request: a write failed or an answer was cut short.
    bool broken() const { return broken_ || remaining_ > 0 || bodyError_; }
    bool closing() const { return close_ || !keepAlive_; }
    // The body was not read to its end and must be drained before the next request.
    bool bodyPending() const { return !parser_.is_done(); }

private:
    // Holds a socket's segments back until they are full while it lives (TCP_CORK); taking the
    // cork off pushes the last partial segment at once.
    class Cork {
    public:
        Cork(int socket, bool on) : socket_(on ? socket : -1) { set(1); }
        ~Cork() { set(0); }
        Cork(const Cork&) = delete;
        Cork& operator=(const Cork&) = delete;

    private:
        void set(int value) const {
            if (socket_ >= 0) ::setsockopt(socket_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
        }
        int socket_;
    };

    BodyRead fail(std::error_code ec, std::size_t got) {
        bodyError_ = ec;
        return BodyRead{got, ec};
    }

    // The status line and header block, with the common fields; decides whether the connection
    // stays open. Written by hand: one string and one write are much cheaper than Beast's
    // serializer for answers this small.
    std::string serializeHeader(const Response& res, const std::uint64_t* length) {
        answered_ = true;
        // A client waiting for "100 Continue" may never send the body, or send it later: either
        // way what follows cannot be told apart from a next request.
        if (expectContinue_ && !continueSent_ && !parser_.is_done()) close_ = true;
        if (!parser_.is_done() && !bodyError_) {
            auto left = parser_.content_length_remaining();
            if (!left || *left > drainLimit) close_ = true;
        }
        if (bodyError_) close_ = true;

        using namespace std::string_view_literals;
        auto reason = bh::obsolete_reason(static_cast<bh::status>(res.status));
        // One allocation: the fields' own sizes plus room for the status line and common fields.
        std::size_t size = 160 + reason.size();
        for (const auto& [name, value] : res.headers) size += name.size() + value.size() + 4;
        std::string out;
        out.reserve(size);
        out.append("HTTP/1.1 "sv).append(decimal(res.status)).append(" "sv);
        out.append(reason.data(), reason.size()).append("\r\n"sv);
        for (const auto& [name, value] : res.headers) appendField(out, name, value);
        appendField(out, "Date"sv, currentDate());
        if (length) appendField(out, "Content-Length"sv, decimal(*length));
        if (closing())
            appendField(out, "Connection"sv, "close"sv);
        else if (req_.version == 10)
            appendField(out, "Connection"sv, "keep-alive"sv);
        out.append("\r\n"sv);
        return out;
    }

    // A field line; line breaks and NUL bytes in a value (a file name, say) become spaces, so no
    // value can end the header early or add fields of its own.
    static void appendField(std::string& out, std::string_view name, std::string_view value) {
        out.append(name).append(": ", 2);
        std::size_t start = out.size();
        out.append(value);
        for (std::size_t i = start; i < out.size(); ++i) {
            char c = out[i];
            if (static_cast<unsigned char>(c) <= '\r' && (c == '\r' || c == '\n' || c == '\0')) out[i] = ' ';
        }
        out.append("\r\n", 2);
    }

    // A number in decimal, without an allocation.
    struct Decimal {
        char digits[24];
        std::size_t size;
        operator std::string_view() const { return {digits, size}; }
    };
    static Decimal decimal(std::uint64_t n) {
        Decimal d{};
        d.size = static_cast<std::size_t>(std::to_chars(d.digits, d.digits + sizeof d.digits, n).ptr - d.digits);
        return d;
    }

    // Small answers almost always fit the socket's send buffer, so one non-blocking send comes
    // first, without suspending; parts are advanced past what it took, and only what does not fit
    // waits for writeRest. more holds the bytes back for what the answer sends next (MSG_MORE),
    // so that they share segments; the last send of an answer never sets it, so nothing of the
    // answer waits.
    beast::error_code sendNow(std::array<asio::const_buffer, 2>& parts, bool more) {
        beast::error_code ec;
        std::size_t sent = stream_.socket().send(parts, more ? MSG_MORE : 0, ec);
        if (ec && ec != asio::error::would_block) return ec;
        for (auto& part : parts) {
            std::size_t done = std::min(sent, part.size());
            part += done;
            sent -= done;
        }
        return {};
    }

    static bool unsent(const std::array<asio::const_buffer, 2>& parts) { return parts[0].size() + parts[1].size() > 0; }

    // Writes what the direct send left under the write deadline.
    asio::awaitable<beast::error_code> writeRest(std::array<asio::const_buffer, 2> parts) {
        stream_.expires_at(writeDeadline_);
        auto [err, n] = co_await asio::async_write(stream_, parts, tuple);
        co_return err;
    }

    // Decodes the next piece of the body from the buffer, reading more under the read deadline
    // without closing the socket when it passes (as the stream's own time-out would), so the
    // handler can still answer the request. Framing that outgrows its limit fails the read.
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
            asio::steady_timer timer(stream_.get_executor());
            auto expired = cancelAt(timer, readDeadline_);
            stream_.expires_never();
            std::size_t room = std::max<std::size_t>(buffer_.capacity() - buffer_.size(), 512);
            auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), tuple);
            buffer_.commit(n);
            timer.cancel();
            if (*expired) co_return beast::error::timeout;
            if (ec == asio::error::eof) {
                parser_.put_eof(ec);
                co_return ec ? ec : bh::error::partial_message;
            }
            if (ec) co_return ec;
        }
    }

    // Cancels the socket's pending operation (without closing the socket) if it is still pending
    // at the deadline. The flag tells whether that happened; it lives only as long as the caller
    // keeps it, and the timer's handler runs on this connection's own loop, so the handler
    // either finds the operation still pending or finds nothing to do.
    std::shared_ptr<bool> cancelAt(asio::steady_timer& timer, Clock::time_point deadline) {
        auto expired = std::make_shared<bool>(false);
        timer.expires_at(deadline);
        timer.async_wait([weak = std::weak_ptr<bool>(expired), &sock = stream_.socket()](beast::error_code ec) {
            auto flag = weak.lock();
            if (ec || !flag) return;
            *flag = true;
            sock.cancel(ec);
        });
        return expired;
    }

    asio::awaitable<std::error_code> waitWritable() {
        asio::steady_timer timer(stream_.get_executor());
        auto expired = cancelAt(timer, writeDeadline_);
        auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_write, tuple);
        timer.cancel();
        if (*expired) co_return std::make_error_code(std::errc::timed_out);
        co_return ec;
    }

    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    Request req_;
    Clock::time_point readDeadline_;
    Clock::time_point writeDeadline_;
    bool keepAlive_ = true;
    bool head_ = false;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool answered_ = false;
    bool close_ = false;
    bool broken_ = false;
    std::uint64_t remaining_ = 0;  // body bytes announced by sendHeader and not yet sent
    std::error_code bodyError_;
};

// The status for a request whose framing the server cannot accept, or 0. A request body is
// framed by Content-Length or by chunked as its last transfer coding; any other framing would let
// the bytes after the header be read as a body of the wrong length, or as a next request.
unsigned checkFraming(const Parser& parser) {
    const auto& codings = parser.codings;
    if (parser.codingFields == 0) return 0;
    // Chunked bodies are an HTTP/1.1 feature; a Content-Length beside them contradicts them.
    if (parser.request.version < 11 || parser.request.header("Content-Length")) return 400;
    std::vector<std::string_view> list;
    for (std::size_t pos = 0; pos <= codings.size();) {
        std::size_t comma = std::min(codings.find(',', pos), codings.size());
        std::string_view item(codings.data() + pos, comma - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) list.push_back(item);
        pos = comma + 1;
    }
    if (list.empty() || !equalsIgnoreCase(list.back(), "chunked")) return 400;
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
        if (equalsIgnoreCase(list[i], "chunked")) return 400;
    // Codings under the chunked one (gzip, say) are not decoded here.
    return list.size() > 1 ? 501 : 0;
}

// Completes the handler's view of the request; the status of the refusal for a request the
// server must refuse, or 0.
unsigned completeRequest(Parser& parser) {
    Request& req = parser.request;
    if (unsigned status = checkFraming(parser)) return status;
    if (!parseTarget(req.method, req.target, req)) return 400;
    auto host = req.header("Host");
    if ((req.version >= 11 && !host) || parser.hostFields > 1) return 400;
    if (req.host.empty() && host) req.host = std::string(*host);
    return 0;
}

// Answers the HTTP layer sends on its own before closing: malformed requests, oversized headers.
asio::awaitable<void> refuse(beast::tcp_stream& stream, std::string_view statusLine, Clock::time_point deadline) {
    std::string text = "HTTP/1.1 " + std::string(statusLine) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                       std::string(statusLine);
    stream.expires_at(deadline);
    co_await asio::async_write(stream, asio::buffer(text), tuple);
}

// Ends a connection without cutting off the answer just sent: stop sending, then read and
// drop what the client still sends for a moment, so the close does not turn into a reset.
asio::awaitable<void> closeGently(beast::tcp_stream& stream, bool linger) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (linger && !ec) {
        stream.expires_after(lingerTime);
        static thread_local char scratch[16384];
        for (int i = 0; i < 4096; ++i) {
            auto [err, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple);
            if (err) break;
        }
    }
    stream.socket().close(ec);
}

// Waits for the first bytes of a request into a small array of the connection's own, so that an
// idle connection holds no read buffer and no extra operation. False when the deadline passes
// or the peer is gone.
asio::awaitable<bool> awaitRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer, Clock::time_point deadline) {
    std::array<char, 512> first;
    stream.expires_at(deadline);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(first), tuple);
    if (ec) co_return false;
    buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(first.data(), n)));
    co_return true;
}

// Drops the empty lines a client may send before a request line (some send CRLF after a body).
// True when the buffer ends in a lone CR whose line feed is still to come.
bool skipEmptyLines(beast::flat_buffer& buffer) {
    for (;;) {
        auto data = static_cast<const char*>(buffer.data().data());
        std::size_t n = buffer.size();
        if (n >= 2 && data[0] == '\r' && data[1] == '\n')
            buffer.consume(2);
        else if (n >= 1 && data[0] == '\n')
            buffer.consume(1);
        else
            return n == 1 && data[0] == '\r';
    }
}

// Reads a request header into the parser under the read deadline. Most requests arrive whole
// with their first bytes: what is buffered is parsed before reading on. The header's bytes
// beyond the allowance are charged to the shared budget as the buffer grows; a header the budget
// cannot hold fails like one over the header limit.
asio::awaitable<beast::error_code> readHeader(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                              HeaderCharge& charge, Clock::time_point deadline) {
    for (;;) {
        const bool partialLine = !parser.got_some() && skipEmptyLines(buffer);
        beast::error_code ec;
        if (buffer.size() > 0 && !partialLine) {
            parser.charge(charge, buffer.size());
            std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (parser.is_header_done()) break;
            if (ec != bh::error::need_more) co_return ec;
            if (used > 0) continue;
        }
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
        stream.expires_at(deadline);
        auto [err, n] = co_await stream.async_read_some(space, tuple);
        buffer.commit(n);
        if (err == asio::error::eof)
            co_return parser.got_some() ? bh::error::partial_message : bh::error::end_of_stream;
        if (err) co_return err;
    }
    // A large header leaves a large buffer and spare room in the fields: give both back.
    if (buffer.capacity() > 2 * bodyReadSize) buffer.shrink_to_fit();
    if (parser.request.headers.memory() > headerAllowance) parser.request.headers.compact();
    charge.cover(parser.request.headers.memory());
    co_return beast::error_code{};
}

// Reads and drops the rest of a request body the handler left unread.
asio::awaitable<bool> drainBody(Connection& ex) {
    std::array<char, 16384> scratch;
    for (;;) {
        auto r = co_await ex.readBody(scratch);
        if (r.error) co_return false;
        if (r.size == 0) co_return true;
    }
}

// What becomes of a connection after one request.
enum class Next { keepOpen, close, closeAfterDraining, drop };

// Reads one request's header, hands it to the router and settles the connection. Kept apart
// from the connection loop so that its state exists only while a request is being served.
asio::awaitable<Next> serveRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer, const Router& router,
                                   const Timeouts& t, Clock::time_point start) {
    const auto readDeadline = start + t.read;

    // Read the header under the read deadline, with the header limit and the shared budget.
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(headerLimit));
    parser.body_limit(boost::none);
    HeaderCharge charge(sharedHeaderBudget(), headerAllowance);
    auto ec = co_await readHeader(stream, buffer, parser, charge, readDeadline);
    const auto writeDeadline = Clock::now() + t.write;
    if (ec) {
        // Nothing more is read as a request: give the buffer back before the answer and the close.
        buffer.clear();
        buffer.shrink_to_fit();
        if (ec == bh::error::header_limit) {
            co_await refuse(stream, "431 Request Header Fields Too Large", writeDeadline);
            co_return Next::closeAfterDraining;
        }
        if (ec.category() == bh::make_error_code(bh::error::bad_target).category() && ec != bh::error::end_of_stream &&
            ec != bh::error::partial_message) {
            co_await refuse(stream, "400 Bad Request", writeDeadline);
            co_return Next::closeAfterDraining;
        }
        co_return Next::close;
    }
    if (unsigned status = completeRequest(parser)) {
        co_await refuse(stream, status == 501 ? "501 Not Implemented" : "400 Bad Request", writeDeadline);
        co_return Next::closeAfterDraining;
    }

    // Hand the request to the router, then see whether the connection can go on.
    Connection ex(stream, buffer, parser, std::move(parser.request), readDeadline, writeDeadline);
    co_await router.serve(ex);
    if (!ex.answered()) co_await ex.send(textError(500, "500 Internal Server Error"));
    if (ex.broken()) co_return Next::close;
    if (ex.closing()) co_return ex.bodyPending() ? Next::closeAfterDraining : Next::close;
    if (ex.bodyPending() && !co_await drainBody(ex)) co_return Next::drop;
    co_return Next::keepOpen;
}

asio::awaitable<void> session(tcp::socket socket, const Router& router, Timeouts t) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    auto start = Clock::now();
    Next next = Next::close;
    beast::error_code ignored;
    stream.socket().non_blocking(true, ignored);  // writes try a direct send first
    for (bool first = true;; first = false) {
        if (first) {
            if (!co_await awaitRequest(stream, buffer, start + t.read)) break;
        } else if (buffer.size() == 0) {
            // Wait for the next request under the idle limit; its read time starts with its first byte.
            buffer.shrink_to_fit();
            if (!co_await awaitRequest(stream, buffer, Clock::now() + t.idle)) break;
            start = Clock::now();
        } else {
            // The next request is already buffered: let the loop's other connections run first,
            // so that one client's pipeline cannot hold the loop.
            co_await asio::post(stream.get_executor(), asio::use_awaitable);
            start = Clock::now();
        }
        next = co_await serveRequest(stream, buffer, router, t, start);
        if (next != Next::keepOpen) break;
    }
    if (next != Next::drop) co_await closeGently(stream, next == Next::closeAfterDraining);
}

bool temporary(const beast::error_code& ec) {
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case ECONNRESET:
        case ETIMEDOUT:
        case EPROTO:
            return ec.category() == asio::error::get_system_category();
        default:
            return false;
    }
}

std::string formatDelay(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

// One event loop per thread, each with its own connections: a connection's steps never need a
// lock or a strand, and the loops never contend for one queue.
using Loops = std::vector<std::unique_ptr<asio::io_context>>;

asio::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, Loops& loops, const Router& router, Timeouts t,
                                        std::string address) {
    using std::chrono::milliseconds;
    milliseconds delay{0};
    std::size_t next = 0;
    for (;;) {
        // Connections go to the loops in turn.
        asio::io_context& loop = *loops[next++ % loops.size()];
        auto [ec, socket] = co_await acceptor.async_accept(loop, tuple);
        if (ec) {
            std::string text = "accept tcp " + address + ": accept4: " + sys::errnoText(ec.value());
            if (!temporary(ec)) co_return text;
            delay = delay.count() == 0 ? milliseconds{5} : std::min(delay * 2, milliseconds{1000});
            sys::logLine("http: Accept error: " + text + "; retrying in " + formatDelay(delay));
            asio::steady_timer timer(acceptor.get_executor(), delay);
            co_await timer.async_wait(tuple);
            continue;
        }
        delay = milliseconds{0};
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, session(std::move(socket), router, t), [](const std::exception_ptr&) {
            // A connection that failed (out of memory, say) is simply gone; serving goes on.
        });
    }
}

struct Endpoint {
    tcp::endpoint endpoint;
    bool dualStack = false;
};

// The port of a listen address is a decimal number from 0 to 65535 (empty means 0, any free
// port). Handing anything else to the resolver would wrap a large number into range or look a
// name up as a service, and the server would listen somewhere its banner does not say.
bool checkPort(std::string& port, std::string& error) {
    if (port.empty()) port = "0";
    std::string_view digits = port;
    const bool negative = digits.front() == '-';
    if (negative || digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        error = "listen tcp: lookup tcp/" + port + ": unknown port";
        return false;
    }
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    const bool inRange =
        digits.empty() || (!negative && (digits.size() < 5 || (digits.size() == 5 && digits <= "65535")));
    if (!inRange) {
        error = "listen tcp: address " + port + ": invalid port";
        return false;
    }
    port = digits.empty() ? "0" : std::string(digits);
    return true;
}

// Resolves "host:port" the way the listen setting is written; an empty host means every interface.
std::optional<Endpoint> resolve(const std::string& listen, std::string& error) {
    std::string addr = listen.empty() ? ":80" : listen;
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
        error = "listen tcp: address " + addr + ": missing port in address";
        return std::nullopt;
    }
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!checkPort(port, error)) return std::nullopt;
    const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(wildcard ? nullptr : host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        std::string reason = rc == EAI_SYSTEM ? sys::errnoText(errno) : gai_strerror(rc);
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        error = "listen tcp " + addr + ": lookup " + (wildcard ? port : host) + ": " + reason;
        return std::nullopt;
    }
    // Prefer an IPv4 address for a named host; the wildcard listens on both families where it can.
    const addrinfo* pick = list;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == (wildcard ? AF_INET6 : AF_INET)) {
            pick = a;
            break;
        }
    }
    Endpoint ep;
    ep.endpoint.resize(pick->ai_addrlen);
    std::memcpy(ep.endpoint.data(), pick->ai_addr, pick->ai_addrlen);
    ep.dualStack = wildcard && pick->ai_family == AF_INET6;
    freeaddrinfo(list);
    return ep;
}

std::string openListener(tcp::acceptor& acceptor, const Endpoint& ep, const std::string& address) {
    beast::error_code ec;
    auto failed = [&](const char* op) {
        return "listen tcp " + address + ": " + op + ": " + sys::errnoText(ec.value());
    };
    acceptor.open(ep.endpoint.protocol(), ec);
    if (ec) return failed("socket");
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep.endpoint, ec);
    if (ec) return failed("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed("listen");
    return {};
}

}  // namespace

std::string serve(const std::string& listen, const Router& router, const Timeouts& timeouts) {
    std::string error;
    auto ep = resolve(listen, error);
    if (!ep) return error;
    const std::string address = listen.empty() ? ":80" : listen;

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    Loops loops;
    for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& first = *loops.front();

    tcp::acceptor acceptor(first);
    error = openListener(acceptor, *ep, address);
    if (!error.empty() && ep->dualStack && error.find(": socket: ") != std::string::npos) {
        // No IPv6 on this host: listen on every IPv4 interface instead.
        acceptor = tcp::acceptor(first);
        error = openListener(acceptor, {tcp::endpoint(tcp::v4(), ep->endpoint.port()), false}, address);
    }
    if (!error.empty()) return error;

    // The other loops have no work of their own until connections arrive: keep them running.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    for (auto& loop : loops) keepRunning.push_back(asio::make_work_guard(*loop));
    asio::co_spawn(first, acceptLoop(acceptor, loops, router, timeouts, address),
                   [&](const std::exception_ptr& e, std::string err) {
                       error = e ? "accept tcp " + address + ": internal error" : std::move(err);
                       for (auto& loop : loops) loop->stop();
                   });
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&loop = *loops[i]] { loop.run(); });
    first.run();
    for (auto& th : pool) th.join();
    return error;
}

}  // namespace http
