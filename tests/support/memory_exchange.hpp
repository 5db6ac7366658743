// An exchange in memory for handler tests: gives a request body, records what a handler sends and
// reads, and lets a test act between the header and the body.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "http/exchange.hpp"
#include "text/ascii.hpp"

namespace fakes {

class MemoryExchange final : public http::Exchange {
public:
    explicit MemoryExchange(http::Request req) : req_(std::move(req)) {}
    const http::Request& request() const override { return req_; }
    std::optional<std::uint64_t> declaredLength() const override {
        return chunked ? std::nullopt : std::optional<std::uint64_t>(requestBody.size());
    }
    boost::asio::awaitable<http::BodyRead> readBody(std::span<char> buf) override {
        // As a connection would: the first read of a body the client holds back answers it 100.
        auto expect = req_.header("Expect");
        if (!bodyAsked_ && !answered_ && expect && text::equalsIgnoreCase(*expect, "100-continue")) continued = true;
        bodyAsked_ = true;
        std::size_t n = std::min(buf.size(), requestBody.size() - bodyRead_);
        requestBody.copy(buf.data(), n, bodyRead_);
        bodyRead_ += n;
        // A body that breaks off fails where it ends, as one whose client went silent.
        if (n == 0 && breaksOff) co_return http::BodyRead{0, std::make_error_code(std::errc::timed_out)};
        co_return http::BodyRead{n, {}};
    }
    boost::asio::awaitable<std::error_code> send(http::Response res) override {
        status = res.status;
        record(res);
        body = res.body;
        announced = res.body.size();
        answered_ = true;
        if (afterHeader) afterHeader();
        co_return std::error_code{};
    }
    boost::asio::awaitable<std::error_code> sendHeader(http::Response res, std::uint64_t length) override {
        status = res.status;
        record(res);
        announced = length;
        answered_ = true;
        if (afterHeader) afterHeader();
        co_return std::error_code{};
    }
    boost::asio::awaitable<std::error_code> write(std::string_view data) override {
        body += data;
        co_return std::error_code{};
    }
    boost::asio::awaitable<std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
        std::string buf(count, '\0');
        ssize_t n = ::pread(fd, buf.data(), count, static_cast<off_t>(offset));
        if (n < 0) co_return std::error_code(errno, std::system_category());
        body.append(buf.data(), static_cast<std::size_t>(n));
        if (static_cast<std::uint64_t>(n) < count) co_return std::make_error_code(std::errc::io_error);
        co_return std::error_code{};
    }
    void trustBody() override { trusted = true; }
    void yieldBodyToStop() override { yields = true; }
    void closeAfter() override { closing = true; }
    bool answered() const override { return answered_; }

    // Body bytes handed to the handler so far.
    std::size_t bodyRead() const { return bodyRead_; }

    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::uint64_t announced = 0;
    bool trusted = false;    // the handler's caller vouched for the client
    bool continued = false;  // a 100 Continue would have been sent
    bool closing = false;    // the connection would end after the answer
    bool yields = false;     // the handler lets a stopping server give its body up
    std::function<void()> afterHeader;
    std::string requestBody;  // what readBody gives, in pieces as large as asked for
    bool chunked = false;     // the body's length is not declared
    bool breaksOff = false;   // the body ends in a read failure rather than its end

private:
    // The fields as a connection sends them: the answer's own, then its fixed ones it does not name.
    void record(const http::Response& res) {
        headers = res.headers;
        for (const auto& f : res.fixed) {
            const bool named = std::any_of(res.headers.begin(), res.headers.end(),
                                           [&](const auto& h) { return text::equalsIgnoreCase(h.first, f.name); });
            if (!named) headers.emplace_back(f.name, f.value);
        }
    }

    http::Request req_;
    std::size_t bodyRead_ = 0;
    bool bodyAsked_ = false;
    bool answered_ = false;
};

}  // namespace fakes
