// Answers handed to the server: status, header fields and (for whole answers) the body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Request;

// A header field of constant text (literals, or text that outlives every answer).
struct FixedField {
    std::string_view name;
    std::string_view value;
};

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // For an answer to HEAD, which is sent no body: the length of the body GET would get, to be
    // announced as its Content-Length. Nothing means the body's own length.
    std::optional<std::uint64_t> headLength;
    // Fields of constant text sent after `headers`, except those a field of `headers` names too;
    // unlike set(), they cost no copy.
    std::span<const FixedField> fixed;

    void set(std::string_view name, std::string_view value);
};

// The plain-text error answer: the message and a newline, marked text and not to be sniffed.
Response textError(unsigned status, std::string_view message);

// The answer for a path nothing is served at, whoever finds that out: the router, a route that
// has nothing below its prefix for the path, or the file server.
Response notFound();

// The answer for a request that needs a descriptor while the process has none left: to be tried
// again, as a full queue would be.
Response serverBusy();

// The redirect answer: Location with non-ASCII bytes escaped; for GET a small HTML body naming the
// target, whose length HEAD is told.
Response redirect(const Request& req, unsigned status, std::string_view target);

}  // namespace http
