#include "text/query.hpp"

#include "text/escape.hpp"

namespace text {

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

// Whether text holds "%" or "+", which decoding would change. A plain loop: find_first_of calls
// memchr once for every byte of the text.
bool hasEscapes(std::string_view text) {
    for (char c : text)
        if (c == '%' || c == '+') return true;
    return false;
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

std::optional<std::string_view> firstQueryValue(std::string_view raw, std::string_view key, std::string& scratch) {
    std::optional<std::string_view> found;
    forEachPiece(raw, [&](std::optional<std::string_view> k, std::string_view value) {
        if (!k) return false;
        // A key or value without escapes is its own decoding: most are used without a copy.
        if (!hasEscapes(*k)) {
            if (*k != key) return false;
        } else if (auto decoded = percentDecode(*k, true); !decoded || *decoded != key) {
            return false;
        }
        if (!hasEscapes(value)) {
            found = value;
            return true;
        }
        // A value with a bad escape drops its pair, as parseQuery does: a later one may still match.
        auto decoded = percentDecode(value, true);
        if (!decoded) return false;
        scratch = std::move(*decoded);
        found = scratch;
        return true;
    });
    return found;
}

}  // namespace text
