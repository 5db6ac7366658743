// A parsed request header, as handlers see it: no Beast types, so handlers stay light to compile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Request {
    std::string method;
    std::string target;     // as sent on the request line
    std::string path;       // percent-decoded path of the target
    std::string rawPath;    // escaped path as sent; empty when it is the standard escaping of `path`
    std::string rawQuery;   // text after the first "?", without it
    bool hasQuery = false;  // the target held a "?", even with nothing after it
    std::string host;       // Host header, or the host of an absolute target
    unsigned version = 11;  // 10 or 11
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of the named field, the name matched without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;

    // The escaped path: rawPath when set, otherwise the standard escaping of path.
    std::string escapedPath() const;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace http
