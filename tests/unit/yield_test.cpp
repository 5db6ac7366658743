// The loop's turn: a coroutine that gives it goes on only after the work already waiting.
#include "http/yield.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;

TEST(Yield, WorkAlreadyWaitingRunsBeforeTheCallerGoesOn) {
    asio::io_context loop;
    std::vector<std::string> order;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            asio::post(loop, [&] { order.push_back("other connection"); });
            co_await http::letOthersRun();
            order.push_back("caller");
        },
        asio::detached);
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"other connection", "caller"}));
}

}  // namespace
