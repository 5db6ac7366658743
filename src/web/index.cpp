// The page: how to connect, the upload and paste forms, and the stored files.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netaddr/netaddr.hpp"
#include "sys/dir.hpp"
#include "sys/staged.hpp"
#include "web/endpoints.hpp"
#include "web/page.hpp"

namespace web {
namespace {

// Names of the storage directory's entries that are not directories (a link to a directory
// counts as a link), in byte order, less the files still being written under a temporary name.
// A listing that fails part-way keeps what it read. The names go into one string, so that a
// directory of thousands of files costs a request a few large buffers rather than a small one per
// name; `names` views them.
struct Listing {
    std::string text;
    std::vector<std::string_view> names;
};

void storedFiles(const std::string& dir, Listing& listing) {
    sys::Fd fd = sys::openDirectory(dir.c_str());
    if (!fd.valid()) return;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and size in text
    sys::readEntries(fd.get(), sys::Types::resolved, [&](std::string_view name, sys::EntryType type) {
        if (type == sys::EntryType::directory || sys::isPrivateName(name)) return;
        spans.emplace_back(listing.text.size(), name.size());
        listing.text.append(name);
    });
    listing.names.reserve(spans.size());
    for (auto [at, size] : spans) listing.names.emplace_back(listing.text.data() + at, size);
    std::sort(listing.names.begin(), listing.names.end());
}

}  // namespace

boost::asio::awaitable<void> handleIndex(http::Exchange& ex, const Site& site) {
    const dropwell::Settings& settings = site.settings;

    // Gather what the page shows, as it is right now.
    Listing listing;
    storedFiles(settings.dir, listing);
    PageData data;
    data.files = std::move(listing.names);
    data.base = baseURL(ex.request().host, settings.listen, settings.token);
    data.ips = netaddr::getLocalIPs();
    data.listen = settings.listen;
    data.dir = settings.dir;
    data.token = settings.token;
    data.version = dropwell::version;
    data.maxUpload = describeMaxUpload(settings.maxUpload);

    // Render and send; a client that went away is nothing to report.
    http::Response res;
    res.set("Content-Type", "text/html; charset=utf-8");
    res.fixed = notStored;
    res.body = site.page.render(data);
    co_await ex.send(std::move(res));
}

}  // namespace web
