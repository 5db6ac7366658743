#include "http/query.hpp"

#include "http/escape.hpp"

namespace http {

std::optional<std::string_view> Query::first(std::string_view key) const {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return std::nullopt;
}

Query parseQuery(std::string_view raw) {
    Query q;
    while (!raw.empty()) {
        std::size_t amp = raw.find('&');
        std::string_view piece = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (piece.empty()) continue;
        if (piece.find(';') != std::string_view::npos) {
            q.malformed = true;
            continue;
        }
        std::size_t eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        auto k = percentDecode(key, true);
        auto v = percentDecode(value, true);
        if (!k || !v) {
            q.malformed = true;
            continue;
        }
        q.pairs.emplace_back(std::move(*k), std::move(*v));
    }
    return q;
}

}  // namespace http
