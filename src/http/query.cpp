#include "http/query.hpp"

#include "http/escape.hpp"

namespace http {

std::optional<std::string_view> Query::first(std::string_view key) const {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return std::nullopt;
}

namespace {

// Gives each non-empty piece of raw, split at "&", to fn as its key and value still encoded
// (a piece holding ";" as nullopt); fn returns true to stop.
template <class Fn>
void forEachPiece(std::string_view raw, Fn&& fn) {
    while (!raw.empty()) {
        std::size_t amp = raw.find('&');
        std::string_view piece = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (piece.empty()) continue;
        if (piece.find(';') != std::string_view::npos) {
            if (fn(std::nullopt, std::string_view{})) return;
            continue;
        }
        std::size_t eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        if (fn(std::optional<std::string_view>(key), value)) return;
    }
}

}  // namespace

Query parseQuery(std::string_view raw) {
    Query q;
    forEachPiece(raw, [&q](std::optional<std::string_view> key, std::string_view value) {
        if (!key) {
            q.malformed = true;
            return false;
        }
        auto k = percentDecode(*key, true);
        auto v = percentDecode(value, true);
        if (!k || !v) {
            q.malformed = true;
            return false;
        }
        q.pairs.emplace_back(std::move(*k), std::move(*v));
        return false;
    });
    return q;
}

std::optional<std::string> firstQueryValue(std::string_view raw, std::string_view key) {
    std::optional<std::string> found;
    forEachPiece(raw, [&](std::optional<std::string_view> k, std::string_view value) {
        if (!k) return false;
        // A key without escapes is its own decoding: most are compared without a copy.
        if (k->find_first_of("%+") == std::string_view::npos) {
            if (*k != key) return false;
        } else if (auto decoded = percentDecode(*k, true); !decoded || *decoded != key) {
            return false;
        }
        // A value with a bad escape drops its pair, as parseQuery does: a later one may still match.
        found = percentDecode(value, true);
        return found.has_value();
    });
    return found;
}

}  // namespace http
