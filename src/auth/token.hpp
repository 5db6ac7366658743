// The access token: made once at start-up, checked on every request.
#pragma once

#include <string>
#include <string_view>

#include "http/request.hpp"

namespace auth {

// 2n lowercase hexadecimal characters from n bytes of the OS random source; "" when it fails.
std::string randToken(long n);

// Whether the request presents the token in X-Token, "Authorization: Bearer", or the "token"
// query parameter. Each comparison takes the same time wherever the strings differ.
bool checkToken(const http::Request& req, std::string_view token);

// Whether the request presents a token at all, right or wrong, in any of those three ways: a
// request that presents none guesses nothing.
bool presentsToken(const http::Request& req);

// Byte-for-byte equality in time that depends only on the lengths.
bool sameSecret(std::string_view given, std::string_view token);

// The query that presents the token, for links and redirects: "?token=" and the token
// query-encoded, so that one holding "+", "&", "#" or "%" still arrives intact.
std::string tokenQuery(std::string_view token);

}  // namespace auth
