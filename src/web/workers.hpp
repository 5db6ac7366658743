// A small pool of threads for blocking file work (copies, flushes, directory reads), so that an
// event loop only waits for the result and goes on serving its other connections meanwhile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace web {

// The pool, started on first use.
boost::asio::thread_pool& fileWorkers();

// Runs work() on the pool and resumes the calling coroutine on its own executor with the result.
// What work touches must not be used by the caller meanwhile; the caller is suspended anyway.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offLoop(Work work) {
    using Result = std::invoke_result_t<Work&>;
    co_return co_await boost::asio::co_spawn(
        fileWorkers(), [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
        boost::asio::use_awaitable);
}

}  // namespace web
