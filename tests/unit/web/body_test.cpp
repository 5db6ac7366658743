// Reading a body under a cap: how much is asked for, what ends the read, and the error category
// the endpoints turn into their answers.
#include "web/body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

// A body given in pieces as large as asked for, then its end or, with failAtEnd, a read error;
// it counts the bytes given, and keeps whether the connection was to close.
class Body final : public http::Exchange {
public:
    Body(std::string body, bool failAtEnd) : body_(std::move(body)), failAtEnd_(failAtEnd) {}
    const http::Request& request() const override { return req_; }
    std::optional<std::uint64_t> declaredLength() const override { return body_.size(); }
    boost::asio::awaitable<http::BodyRead> readBody(std::span<char> buf) override {
        const std::size_t n = std::min(buf.size(), body_.size() - given);
        body_.copy(buf.data(), n, given);
        given += n;
        if (n == 0 && failAtEnd_) co_return http::BodyRead{0, std::make_error_code(std::errc::timed_out)};
        co_return http::BodyRead{n, {}};
    }
    boost::asio::awaitable<std::error_code> send(http::Response) override { co_return std::error_code{}; }
    boost::asio::awaitable<std::error_code> sendHeader(http::Response, std::uint64_t) override {
        co_return std::error_code{};
    }
    boost::asio::awaitable<std::error_code> write(std::string_view) override { co_return std::error_code{}; }
    boost::asio::awaitable<std::error_code> sendFile(int, std::uint64_t, std::uint64_t) override {
        co_return std::error_code{};
    }
    void closeAfter() override { closing = true; }
    bool answered() const override { return false; }

    std::size_t given = 0;
    bool closing = false;

private:
    http::Request req_;
    std::string body_;
    bool failAtEnd_;
};

// Keeps what it takes; refuses the piece that would pass refuseAt bytes, or the end.
class Kept {
public:
    bool take(std::string_view data) {
        text += data;
        return text.size() <= refuseAt;
    }
    bool end() { return !refuseEnd; }

    std::string text;
    std::size_t refuseAt = SIZE_MAX;
    bool refuseEnd = false;
};

TEST(ReadCapped, TakesABodyWithinTheCapAndStopsOneBytePastIt) {
    constexpr std::uint64_t cap = 10;
    const struct {
        const char* name;
        std::size_t size;
        bool failAtEnd;
        std::size_t refuseAt;
        bool refuseEnd;
        std::error_code want;
        std::size_t given;  // body bytes read
        bool closing;
        std::size_t kept;  // bytes the sink took: a body that passes the cap or breaks off keeps its start
    } cases[] = {
        {"empty", 0, false, SIZE_MAX, false, {}, 0, false, 0},
        {"exactly the cap", 10, false, SIZE_MAX, false, {}, 10, false, 10},
        {"one byte over", 11, false, SIZE_MAX, false, web::BodyError::tooLarge, 11, true, 10},
        {"far over: the rest is not read", 1000, false, SIZE_MAX, false, web::BodyError::tooLarge, 11, true, 10},
        {"cut short", 5, true, SIZE_MAX, false, web::BodyError::readFailed, 5, false, 5},
        {"refused on the way", 10, false, 3, false, web::BodyError::refused, 4, false, 4},
        {"refused at its end", 10, false, SIZE_MAX, true, web::BodyError::refused, 10, false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Body body(std::string(c.size, 'x'), c.failAtEnd);
        Kept kept;
        kept.refuseAt = c.refuseAt;
        kept.refuseEnd = c.refuseEnd;
        // The body comes in several pieces; the last asks for no more than one byte past the cap.
        char buffer[4];
        const std::span<char> pieces(buffer);
        std::error_code got = std::make_error_code(std::errc::interrupted);
        boost::asio::io_context loop;
        boost::asio::co_spawn(
            loop, [&]() -> boost::asio::awaitable<void> { got = co_await web::readCapped(body, cap, pieces, kept); },
            boost::asio::detached);
        loop.run();
        EXPECT_EQ(got, c.want) << got.message();
        EXPECT_EQ(body.given, c.given);
        EXPECT_EQ(body.closing, c.closing);
        if (!got) EXPECT_EQ(kept.text, std::string(c.size, 'x'));
        EXPECT_EQ(kept.text.size(), c.kept);
    }
}

TEST(ReadCapped, ADeclaredLengthOverTheCapIsRefusedUnread) {
    for (std::size_t size : {10u, 11u}) {
        Body body(std::string(size, 'x'), false);
        const std::error_code error = web::checkDeclaredLength(body, 10);
        EXPECT_EQ(error, size > 10 ? std::error_code(web::BodyError::tooLarge) : std::error_code()) << size;
        EXPECT_EQ(body.closing, size > 10) << size;
        EXPECT_EQ(body.given, 0u);
    }
}

// A sink writes to files, which may wait on a slow device: every piece and the end are handed to
// it off the loop that reads the body, one at a time and in order.
TEST(ReadCapped, TheSinkIsCalledOffTheLoopInOrder) {
    class Threads {
    public:
        bool take(std::string_view data) {
            text += data;
            callers.push_back(std::this_thread::get_id());
            return true;
        }
        bool end() {
            callers.push_back(std::this_thread::get_id());
            return true;
        }
        std::string text;
        std::vector<std::thread::id> callers;
    } sink;
    std::string sent;
    for (char c = 'a'; c <= 'z'; ++c) sent += c;
    Body body(sent, false);
    char buffer[4];
    std::error_code got = std::make_error_code(std::errc::interrupted);
    std::thread::id loopThread;
    boost::asio::io_context loop;
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
            got = co_await web::readCapped(body, 100, buffer, sink);
            loopThread = std::this_thread::get_id();
        },
        boost::asio::detached);
    loop.run();
    EXPECT_FALSE(got) << got.message();
    EXPECT_EQ(loopThread, std::this_thread::get_id());
    EXPECT_EQ(sink.text, sent);
    ASSERT_EQ(sink.callers.size(), 8u);  // seven pieces and the end
    for (const auto& caller : sink.callers) EXPECT_NE(caller, loopThread);
}

// The errors are codes of their own category, told apart from the system's by it.
TEST(BodyError, IsAnErrorCodeOfItsOwnCategory) {
    const std::error_code tooLarge = web::BodyError::tooLarge;
    EXPECT_EQ(&tooLarge.category(), &sys::enumCategory<web::BodyError>);
    EXPECT_STREQ(tooLarge.category().name(), "body");
    EXPECT_EQ(tooLarge.message(), "body too large");
    EXPECT_EQ(std::error_code(web::BodyError::readFailed).message(), "body read failed");
    EXPECT_EQ(std::error_code(web::BodyError::refused).message(), "body refused");
    EXPECT_NE(tooLarge, std::error_code(static_cast<int>(web::BodyError::tooLarge), std::generic_category()));
}

}  // namespace
