// Giving the other work of an event loop its turn, for the connection and for file serving.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

// Awaited, lets the work already waiting on the caller's event loop (its other connections) run
// before the caller goes on, so that one long task (a pipeline of requests, an answer of many
// small ranges) cannot hold the loop. The caller's coroutine is queued behind that work on its
// own executor. A plain function rather than a coroutine, so that the wait costs no frame of its
// own.
inline boost::asio::awaitable<void> letOthersRun() {
    return boost::asio::post(boost::asio::use_awaitable);
}

}  // namespace http
