// The QR code of this request's base URL, as a PNG picture.
#include "qr/png.hpp"
#include "web/endpoints.hpp"
#include "web/page.hpp"

namespace web {

namespace {

constexpr int pictureSize = 256;

// The picture of the base URL by the host this request came through.
http::Response qrPicture(const http::Exchange& ex, const Settings& settings) {
    auto base = baseURL(ex.request().host, settings.listen, settings.token);
    std::string picture;
    // Every failure of the encoder gives this one text; its own words stay here.
    if (qr::encodePng(base, pictureSize, picture)) return http::textError(500, "qr error");
    http::Response res;
    res.set("Content-Type", "image/png");
    res.body = std::move(picture);
    return res;
}

}  // namespace

boost::asio::awaitable<void> handleQR(http::Exchange& ex, const Site& site) {
    http::Response res = qrPicture(ex, site.settings);
    co_await ex.send(std::move(res));
}

}  // namespace web
