// What may run on an event loop and what may not. A loop serves many connections, so nothing it
// runs may wait: sockets and timers are awaited, and a long task (a pipeline of requests, an
// answer of many small ranges) gives the loop's other work its turn now and then. Work that can
// wait on a storage device (a write, a copy, a flush, naming a file and the directory read that
// naming needs) runs on the worker pool and hands its result back to the loop. Reading a directory
// to show it and opening a file to serve it stay on the loop: the page, the listing and file
// serving do it per request, and find the file system's caches warm.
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
#include <functional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace http {

// Awaited, lets the work already waiting on the caller's event loop (its other connections) run
// before the caller goes on, so that one long task cannot hold the loop. The caller's coroutine is
// queued behind that work on its own executor. A plain function rather than a coroutine, so that
// the wait costs no frame of its own.
inline boost::asio::awaitable<void> letOthersRun() {
    return boost::asio::post(boost::asio::use_awaitable);
}

// The pool of threads for work that waits on a device, started on first use.
boost::asio::thread_pool& fileWorkers();

// Starts the pool, as start-up does while threads can be had; the error when they cannot be.
std::error_code startFileWorkers();

// Runs start(), a step of start-up that makes what serving needs (threads, descriptors), and gives
// what it threw as an error: a system error, or not enough memory.
std::error_code errorOfStart(const std::function<void()>& start);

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
            boost::asio::post(
                fileWorkers(), [resume = std::move(resume), home = std::move(home), work = std::move(work)]() mutable {
                    // What the work throws is thrown again in the caller, not out of a pool thread.
                    std::exception_ptr failure;
                    Result result{};
                    try {
                        result = work();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    // Nothing may leave a pool thread: with no memory even to hand the result back,
                    // the caller's request is lost, not the process.
                    try {
                        boost::asio::post(home,
                                          [resume = std::move(resume), failure, result = std::move(result)]() mutable {
                                              std::move(resume)(failure, std::move(result));
                                          });
                    } catch (...) {
                    }
                });
        },
        boost::asio::use_awaitable, std::move(work));
}

}  // namespace http
