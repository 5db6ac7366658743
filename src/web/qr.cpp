// The QR code of this request's base URL, as a PNG picture.
#include "netaddr/netaddr.hpp"
#include "qr/png.hpp"
#include "web/handlers.hpp"

namespace web {

namespace {

constexpr int pictureSize = 256;

// The picture of the base URL by the host this request came through.
http::Response qrPicture(const http::Exchange& ex, const dropwell::Settings& settings) {
    auto base = netaddr::baseURL(ex.request().host, settings.listen, settings.token);
    std::string picture;
    // Every failure of the encoder gives this one text; its own words stay here.
    if (qr::encodePng(base, pictureSize, picture)) return http::textError(500, "qr error");
    http::Response res;
    res.set("Content-Type", "image/png");
    res.body = std::move(picture);
    return res;
}

}  // namespace

boost::asio::awaitable<void> handleQR(http::Exchange& ex, const dropwell::Settings& settings) {
    const bool permitted = co_await allowed(ex, settings);
    if (!permitted) {  // the token first
        co_await ex.send(forbidden());
        co_return;
    }
    co_await ex.send(qrPicture(ex, settings));
}

}  // namespace web
