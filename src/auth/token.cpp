/*
 * Makes the access token and tests requests against it: any one of a request's three carriers
 * holding the token is enough, so a wrong header does not spoil a right query parameter.
 */
#include "auth/token.hpp"

#include "sys/random.hpp"
#include "text/escape.hpp"
#include "text/query.hpp"

namespace auth {

std::string randToken(long n) {
    if (n < 0) return {};
    return sys::randomHex(static_cast<std::size_t>(n));
}

bool sameSecret(std::string_view given, std::string_view token) {
    // Compare every byte of the token whatever the given text holds, so the time taken
    // tells nothing of where the first difference lies.
    unsigned char diff = given.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < token.size(); ++i) {
        // A text shorter than the token reads as zeros past its end; diff started at 1 for the
        // unequal lengths, so those zeros cannot produce a match.
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
    }
    volatile unsigned char result = diff;
    // An empty token matches nothing, or an empty header value would equal it.
    return result == 0 && !token.empty();
}

bool checkToken(const http::Request& req, std::string_view token) {
    if (auto v = req.header("X-Token"); v && sameSecret(*v, token)) return true;
    // The prefix test must come first, as substr(7) throws on a value shorter than seven
    // characters.
    if (auto v = req.header("Authorization"); v && v->substr(0, 7) == "Bearer " && sameSecret(v->substr(7), token))
        return true;
    std::string decoded;
    auto v = text::firstQueryValue(req.rawQuery, "token", decoded);
    return v && sameSecret(*v, token);
}

bool presentsToken(const http::Request& req) {
    std::string decoded;
    return req.header("X-Token") || req.header("Authorization") ||
           text::firstQueryValue(req.rawQuery, "token", decoded);
}

std::string tokenQuery(std::string_view token) {
    return "?token=" + text::percentEncode(token, text::isUnreserved, text::HexCase::lower);
}

}  // namespace auth
