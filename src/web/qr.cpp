// The QR code of this request's base URL, as a PNG picture.
#include "netaddr/netaddr.hpp"
#include "qr/encode.hpp"
#include "web/handlers.hpp"

namespace web {

namespace {
constexpr int pictureSize = 256;
}

boost::asio::awaitable<void> handleQR(http::Exchange& ex, const dropwell::Settings& settings) {
    // Check the token.
    if (!allowed(ex, settings)) {
        co_await ex.send(forbidden());
        co_return;
    }

    // Encode the base URL by the host this request came through.
    auto base = netaddr::baseURL(ex.request().host, settings.listen, settings.token);
    auto picture = qr::encodePng(base, pictureSize);
    if (!picture.error.empty()) {
        // The encoder's own words stay here.
        co_await ex.send(http::textError(500, "qr error"));
        co_return;
    }

    http::Response res;
    res.set("Content-Type", "image/png");
    res.body = std::move(picture.png);
    co_await ex.send(std::move(res));
}

}  // namespace web
