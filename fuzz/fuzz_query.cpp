// Feeds the query parser and the token check with arbitrary query strings. The token check's
// quick look-up must find exactly what the full parse finds, for any key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/token.hpp"
#include "text/query.hpp"

namespace {

void sameAsParse(const text::Query& q, const std::string& raw, std::string_view key) {
    std::string scratch;
    auto quick = text::firstQueryValue(raw, key, scratch);
    auto full = q.first(key);
    if (quick.has_value() != full.has_value() || (quick && *quick != *full)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string raw(reinterpret_cast<const char*>(data), size);
    auto q = text::parseQuery(raw);
    for (const auto& [k, v] : q.pairs)
        if (k.size() > raw.size() || v.size() > raw.size()) __builtin_trap();
    sameAsParse(q, raw, "token");
    sameAsParse(q, raw, "");
    if (!q.pairs.empty()) {
        sameAsParse(q, raw, q.pairs.front().first);
        sameAsParse(q, raw, q.pairs.back().first);
    }
    http::Request req;
    req.rawQuery = raw;
    auth::checkToken(req, "secret");
    return 0;
}
