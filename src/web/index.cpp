// The page: how to connect, the upload and paste forms, and the stored files.
#include <algorithm>

#include "netaddr/netaddr.hpp"
#include "sys/dir.hpp"
#include "sys/staged.hpp"
#include "web/endpoints.hpp"
#include "web/page.hpp"

namespace web {
namespace {

// Names of the storage directory's entries that are not directories (a link to a directory
// counts as a link), in byte order, less the files still being written under a temporary name.
// A listing that fails part-way keeps what it read.
std::vector<std::string> storedFiles(const std::string& dir) {
    std::vector<std::string> names;
    sys::Fd fd = sys::openDirectory(dir.c_str());
    if (!fd.valid()) return names;
    sys::readEntries(fd.get(), sys::Types::resolved, [&names](std::string_view name, sys::EntryType type) {
        if (type != sys::EntryType::directory && !sys::isPrivateName(name)) names.emplace_back(name);
    });
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

boost::asio::awaitable<void> handleIndex(http::Exchange& ex, const Site& site) {
    const dropwell::Settings& settings = site.settings;

    // Gather what the page shows, as it is right now.
    PageData data;
    data.files = storedFiles(settings.dir);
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
