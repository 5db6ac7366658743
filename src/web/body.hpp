// Reading a request body under a byte cap, for the endpoints that take one: how the read ended is
// an error code of this module's own category, which each endpoint turns into its answer.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "http/exchange.hpp"
#include "http/loop.hpp"
#include "sys/errors.hpp"

namespace web {

// Why a body was not taken whole.
enum class BodyError {
    tooLarge = 1,  // the body passes the cap; the connection closes after the answer
    readFailed,    // the client went away, or stopped sending for longer than a read waits
    refused,       // what the body went to refused it: a form that does not parse, for one
};

// The category of BodyError and the message of each value, in order.
constexpr auto errorTexts(BodyError) {
    return sys::ErrorTexts{"body", {"body too large", "body read failed", "body refused"}};
}
using sys::make_error_code;

// A body declared longer than cap is refused before any of it is asked for, so that the client
// learns at once and no 100 Continue is sent: tooLarge, the connection to close after the answer.
std::error_code checkDeclaredLength(http::Exchange& ex, std::uint64_t cap);

// Where a body goes as it is read: take(data) gets the next piece of the body and answers false
// to refuse it, and no more of it is read. The form reader (forms::FormReader) is one. A sink's
// calls run on the worker pool (http::offLoop), one at a time and in order, never on an event
// loop: a sink may write to files. A template parameter rather than an interface, as the
// connection takes its transport: a piece goes from the read to the sink without a virtual call.
template <class T>
concept BodySink = requires(T& sink, std::string_view data) {
    { sink.take(data) } -> std::same_as<bool>;
};

// A body sink that is also told, by end(), that the body ended within the cap; false refuses it
// (a form that does not end where the body does, for one).
template <class T>
concept EndingSink = BodySink<T> && requires(T& sink) {
    { sink.end() } -> std::same_as<bool>;
};

// Reads the whole body through buffer into sink, while it stays within cap bytes. Each read asks
// for at most one byte past the cap, so passing it is seen without reading on; the rest of such a
// body is not read, and the connection closes after the answer. The buffer is filled, then handed
// to the sink on the worker pool, and the next is read once the sink has taken it; a body that
// breaks off, or passes the cap, hands what arrived of it within the cap to the sink before
// readFailed or tooLarge. No error when the body ended within the cap and the sink took all of it.
template <BodySink Sink>
boost::asio::awaitable<std::error_code> readCapped(http::Exchange& ex, std::uint64_t cap, std::span<char> buffer,
                                                   Sink& sink) {
    std::uint64_t total = 0;
    for (bool ended = false; !ended;) {
        // The buffer is filled before the sink gets it: one hand-over to the worker pool for a
        // buffer's worth, however small the reads come.
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - total + 1));
        std::size_t filled = 0;
        while (filled < room) {
            auto got = co_await ex.readBody(buffer.subspan(filled, room - filled));
            if (got.error) {
                // What arrived before the body broke off still goes to the sink, within the cap:
                // a resumable upload keeps it.
                filled = static_cast<std::size_t>(std::min<std::uint64_t>(filled + got.size, cap - total + filled));
                auto take = [&sink, data = std::string_view(buffer.data(), filled)] { return sink.take(data); };
                if (filled > 0) co_await http::offLoop(std::move(take));
                co_return BodyError::readFailed;
            }
            if (got.size == 0) {
                ended = true;
                break;
            }
            filled += got.size;
            total += got.size;
            if (total > cap) {
                ex.closeAfter();  // the rest of the body is not read
                // The bytes within the cap still go to the sink: a resumable upload keeps them.
                const std::size_t within = filled - static_cast<std::size_t>(total - cap);
                auto take = [&sink, data = std::string_view(buffer.data(), within)] { return sink.take(data); };
                if (within > 0) co_await http::offLoop(std::move(take));
                co_return BodyError::tooLarge;
            }
        }
        if (filled == 0) continue;
        // The sink writes to files, and a slow device would hold every connection of the loop
        // meanwhile: each piece is taken on the worker pool, the next read waiting for it, so
        // that the pieces keep their order and one buffer's worth is all a body holds.
        auto take = [&sink, data = std::string_view(buffer.data(), filled)] { return sink.take(data); };
        if (!co_await http::offLoop(std::move(take))) co_return BodyError::refused;
    }
    if constexpr (EndingSink<Sink>) {
        auto end = [&sink] { return sink.end(); };
        if (!co_await http::offLoop(std::move(end))) co_return BodyError::refused;
    }
    co_return std::error_code{};
}

}  // namespace web
