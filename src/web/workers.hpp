// A small pool of threads for blocking file work (writes, copies, flushes, directory reads), so
// that an event loop only waits for the result and goes on serving its other connections meanwhile.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace web {

// The pool, started on first use.
boost::asio::thread_pool& fileWorkers();

// Runs work() on the pool and resumes the calling coroutine on its own executor with the result.
// What work touches must not be used by the caller meanwhile; the caller is suspended anyway.
// Two hand-overs in all, one to a pool thread and one back to the loop: a request that waits on
// the device for a millisecond or less feels every extra thread woken on the way.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offLoop(Work work) {
    using Result = std::invoke_result_t<Work&>;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, Result)>(
        [](auto resume, Work work) {
            // The caller's loop counts the work as outstanding until its coroutine has resumed.
            auto home = boost::asio::prefer(boost::asio::get_associated_executor(resume),
                                            boost::asio::execution::outstanding_work.tracked);
            boost::asio::post(fileWorkers(), [resume = std::move(resume), home = std::move(home),
                                              work = std::move(work)]() mutable {
                // What the work throws is thrown again in the caller, not out of a pool thread.
                std::exception_ptr failure;
                Result result{};
                try {
                    result = work();
                } catch (...) {
                    failure = std::current_exception();
                }
                boost::asio::post(home, [resume = std::move(resume), failure, result = std::move(result)]() mutable {
                    std::move(resume)(failure, std::move(result));
                });
            });
        },
        boost::asio::use_awaitable, std::move(work));
}

}  // namespace web
