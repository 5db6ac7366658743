// The loop's turn and the pool: a coroutine that gives its loop a turn goes on only after the work
// already waiting; work sent to the pool runs off the calling loop, and the caller resumes on its
// own loop with the result.
#include "http/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(OffLoop, WorkRunsOnThePoolAndTheCallerResumesOnItsLoop) {
    boost::asio::io_context loop;
    std::thread::id workThread, resumedThread;
    int result = 0;
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
            result = co_await http::offLoop([&] {
                workThread = std::this_thread::get_id();
                return 42;
            });
            resumedThread = std::this_thread::get_id();
        },
        boost::asio::detached);
    loop.run();
    EXPECT_EQ(result, 42);
    EXPECT_NE(workThread, std::this_thread::get_id());
    EXPECT_EQ(resumedThread, std::this_thread::get_id());
}

// A throw in the work reaches the caller, on its loop, instead of ending the process from a pool
// thread.
TEST(OffLoop, WhatTheWorkThrowsIsThrownInTheCaller) {
    boost::asio::io_context loop;
    std::string caught;
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
            try {
                co_await http::offLoop([]() -> bool { throw std::runtime_error("disk on fire"); });
            } catch (const std::runtime_error& e) {
                caught = e.what();
            }
        },
        boost::asio::detached);
    loop.run();
    EXPECT_EQ(caught, "disk on fire");
}

TEST(Yield, WorkAlreadyWaitingRunsBeforeTheCallerGoesOn) {
    boost::asio::io_context loop;
    std::vector<std::string> order;
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::post(loop, [&] { order.push_back("other connection"); });
            co_await http::letOthersRun();
            order.push_back("caller");
        },
        boost::asio::detached);
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"other connection", "caller"}));
}

}  // namespace
