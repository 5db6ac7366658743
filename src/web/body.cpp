// Capped body reads and their error category.
#include "web/body.hpp"

#include <algorithm>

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
    for (;;) {
        const std::span<char> piece = buffer.first(std::min<std::uint64_t>(buffer.size(), cap - total + 1));
        auto got = co_await ex.readBody(piece);
        if (got.error) co_return BodyError::readFailed;
        if (got.size == 0) break;
        total += got.size;
        if (total > cap) {
            ex.closeAfter();  // the rest of the body is not read
            co_return BodyError::tooLarge;
        }
        if (!sink.take({piece.data(), got.size})) co_return BodyError::refused;
    }
    if (!sink.end()) co_return BodyError::refused;
    co_return std::error_code{};
}

bool FormBody::take(std::string_view data) {
    return !form_.feed(data);
}

bool FormBody::end() {
    return !form_.finish();
}

}  // namespace web
