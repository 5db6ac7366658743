// Feeds the query parser and the token check with arbitrary query strings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "access/token.hpp"
#include "http/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string raw(reinterpret_cast<const char*>(data), size);
    auto q = http::parseQuery(raw);
    for (const auto& [k, v] : q.pairs)
        if (k.size() > raw.size() || v.size() > raw.size()) __builtin_trap();
    http::Request req;
    req.rawQuery = raw;
    auth::checkToken(req, "secret");
    return 0;
}
