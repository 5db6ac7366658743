// One request/answer exchange on a connection, the only thing a handler talks to.
// The server implements it over Beast; tests can implement it over memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "http/request.hpp"
#include "http/response.hpp"

namespace http {

struct BodyRead {
    std::size_t size = 0;   // bytes placed in the buffer
    std::error_code error;  // set on a read failure or time-out; size 0 and no error means the body ended
};

class Exchange {
public:
    virtual ~Exchange() = default;

    virtual const Request& request() const = 0;

    // The body's length as its Content-Length declares it (0 without a body); nothing for a
    // chunked body, whose length shows only as it is read.
    virtual std::optional<std::uint64_t> declaredLength() const = 0;

    // Reads the next piece of the request body (after transfer decoding) into buf.
    // The first call answers "Expect: 100-continue" with an interim 100.
    virtual boost::asio::awaitable<BodyRead> readBody(std::span<char> buf) = 0;

    // Sends a whole answer. Content-Length and Date are added; HEAD gets no body.
    virtual boost::asio::awaitable<std::error_code> send(Response res) = 0;

    // Sends a whole answer as send() does, its body being `body` instead of res.body: bytes held
    // elsewhere (a file kept in memory), valid until the send ends, sent with the header in one
    // write and never copied. res.fixed may point at text of that memory too.
    virtual boost::asio::awaitable<std::error_code> sendWith(Response res, std::string_view body) {
        res.body.assign(body);
        co_return co_await send(std::move(res));
    }

    // Sends the header of an answer whose body of contentLength bytes follows through
    // write() and sendFile(). For HEAD those send nothing.
    virtual boost::asio::awaitable<std::error_code> sendHeader(Response res, std::uint64_t contentLength) = 0;
    virtual boost::asio::awaitable<std::error_code> write(std::string_view data) = 0;

    // Sends count bytes of the file from offset straight from the kernel (sendfile).
    // A file that ends early gives an error: the answer is then cut and the connection closed.
    virtual boost::asio::awaitable<std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) = 0;

    // The handler vouches for the client (its token was right): the body may then be silent for
    // the longer trusted stall before a read gives up. A body drained after the answer keeps the
    // short stall whatever was trusted. Exchanges without read deadlines need do nothing.
    virtual void trustBody() {}

    // Gives up reading the body: a read waiting for bytes fails at once, as when its stall passes,
    // and so does every read after it; the request can still be answered, and the connection ends
    // after its answer. Only from the loop the exchange runs on. Exchanges without read deadlines
    // need do nothing.
    virtual void stopBody() {}

    // The body may be given up when the server stops, as its bytes count as far as they arrived (a
    // resumable upload's): a read then fails at once, as after stopBody(), instead of holding the
    // stop. Exchanges of a server that never stops need do nothing.
    virtual void yieldBodyToStop() {}

    // The answer carries "Connection: close" and the connection ends after it.
    virtual void closeAfter() = 0;

    // Whether a whole answer or a header has been sent.
    virtual bool answered() const = 0;
};

}  // namespace http
