// Capped body reads and their error category.
#include "web/body.hpp"

#include <algorithm>

#include "messages/loop.hpp"
#include "sys/errors.hpp"

namespace web {
namespace {

const char* describe(BodyError value) {
    switch (value) {
        case BodyError::tooLarge:
            return "body too large";
        case BodyError::readFailed:
            return "body read failed";
        case BodyError::refused:
            return "body refused";
    }
    return "unknown body error";
}

}  // namespace

const std::error_category& bodyCategory() {
    return sys::enumCategory<BodyError>("body", describe);
}

std::error_code make_error_code(BodyError e) {
    return {static_cast<int>(e), bodyCategory()};
}

std::error_code checkDeclaredLength(http::Exchange& ex, std::uint64_t cap) {
    if (auto length = ex.declaredLength(); length && *length > cap) {
        ex.closeAfter();
        return BodyError::tooLarge;
    }
    return {};
}

boost::asio::awaitable<std::error_code> readCapped(http::Exchange& ex, std::uint64_t cap, std::span<char> buffer,
                                                   BodySink& sink) {
    std::uint64_t total = 0;
    for (bool ended = false; !ended;) {
        // The buffer is filled before the sink gets it: one hand-over to the worker pool for a
        // buffer's worth, however small the reads come.
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - total + 1));
        std::size_t filled = 0;
        while (filled < room) {
            auto got = co_await ex.readBody(buffer.subspan(filled, room - filled));
            if (got.error) co_return BodyError::readFailed;
            if (got.size == 0) {
                ended = true;
                break;
            }
            filled += got.size;
            total += got.size;
            if (total > cap) {
                ex.closeAfter();  // the rest of the body is not read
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
    auto end = [&sink] { return sink.end(); };
    if (!co_await http::offLoop(std::move(end))) co_return BodyError::refused;
    co_return std::error_code{};
}

bool FormBody::take(std::string_view data) {
    return !form_.feed(data);
}

bool FormBody::end() {
    return !form_.finish();
}

}  // namespace web
