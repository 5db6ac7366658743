// Renders the page template with kainjow mustache. Plain {{fields}} get the page's HTML
// escaping; the query and path encodings are lambda sections, so the template shows which
// escaping each place gets.
#include "web/page.hpp"

#include <kainjow/mustache.hpp>

#include <atomic>
#include <string_view>
#include <utility>

#include "http/urlencode.hpp"

namespace web {

extern const std::string_view pageText;

namespace mst = kainjow::mustache;

namespace {

std::atomic<std::uint64_t> nextSerial{1};

mst::data textList(const std::vector<std::string>& items) {
    mst::data list{mst::data::type::list};
    for (const auto& item : items) list.push_back(mst::data{item});
    return list;
}

}  // namespace

struct Page::Impl {
    mst::mustache engine;
    std::uint64_t serial;
    explicit Impl(const std::string& text) : engine(text), serial(nextSerial++) { engine.set_custom_escape(escapeText); }
};

Page::Page(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Page::~Page() = default;

std::unique_ptr<Page> Page::load(std::string& error) { return parse(std::string(pageText), error); }

std::unique_ptr<Page> Page::parse(const std::string& text, std::string& error) {
    auto impl = std::make_unique<Impl>(text);
    if (!impl->engine.is_valid()) {
        error = impl->engine.error_message();
        return nullptr;
    }
    return std::unique_ptr<Page>(new Page(std::move(impl)));
}

std::string Page::render(const PageData& page) const {
    // The engine's render is not const (it keeps an error message), so each thread renders
    // with its own copy of the parsed template, made on first use.
    thread_local std::vector<std::pair<std::uint64_t, std::unique_ptr<mst::mustache>>> copies;
    mst::mustache* engine = nullptr;
    for (auto& [serial, copy] : copies)
        if (serial == impl_->serial) engine = copy.get();
    if (!engine) {
        copies.emplace_back(impl_->serial, std::make_unique<mst::mustache>(impl_->engine));
        engine = copies.back().second.get();
    }

    mst::data data{mst::data::type::object};
    data.set("Listen", page.listen);
    data.set("Dir", page.dir);
    data.set("Token", page.token);
    data.set("Base", page.base);
    data.set("Files", textList(page.files));
    data.set("IPs", textList(page.ips));
    data.set("Version", page.version);
    data.set("MaxUpload", page.maxUpload);
    // The sections hold raw values ({{{...}}}); each lambda encodes and then HTML-escapes.
    data.set("query", mst::lambda2{[](const std::string& text, const mst::renderer& render) {
                 return escapeText(http::queryEncode(render(text)));
             }});
    data.set("path", mst::lambda2{[](const std::string& text, const mst::renderer& render) {
                 return escapeText(http::pathEncode(render(text)));
             }});
    return engine->render(data);
}

std::string escapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '\0': out += "\xEF\xBF\xBD"; break;
            case '"': out += "&#34;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&#39;"; break;
            case '+': out += "&#43;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string describeMaxUpload(std::int64_t limit) {
    constexpr std::int64_t mebibyte = 1024 * 1024;
    if (limit <= 0) return "none (uploads are refused)";
    if (limit % mebibyte == 0) return std::to_string(limit / mebibyte) + "MB";
    return std::to_string(limit) + " bytes";
}

}  // namespace web
