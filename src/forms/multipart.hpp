// Streaming multipart/form-data parsing: fed the body in pieces of any size, it reports each
// part's header fields and its data as they arrive, holding no more than a bounded buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/limits.hpp"
#include "sys/errors.hpp"

namespace forms {

using PartFields = std::vector<std::pair<std::string, std::string>>;

// The first value of the named field, the name matched without regard to ASCII case.
std::optional<std::string_view> fieldValue(const PartFields& fields, std::string_view name);

enum class MultipartError {
    malformed = 1,        // not a well-formed body, or it ended early
    tooManyParts,         // more parts than the limit
    tooManyHeaderFields,  // a part's header block holds more fields than the allowance left
    headerTooLarge,       // a part's header block passes the byte limit
    aborted,              // the receiver asked to stop
};

// The category of MultipartError and the message of each value, in order.
constexpr auto errorTexts(MultipartError) {
    return sys::ErrorTexts{"multipart",
                           {"malformed multipart body", "too many parts", "too many part header fields",
                            "part header too large", "stopped by the receiver"}};
}
using sys::make_error_code;

// What a form may hold: the limits record's group.
using MultipartLimits = limits::MultipartLimits;

// What a receiver makes of a part once its header is read: stop the parse, or go on with the
// part's header fields charged to the allowance (a part it keeps) or not (one it drops, so that
// dropped parts do not use the allowance up).
enum class PartHeader { stop, charged, uncharged };

// What the parser reports to. partData and partEnd return false to stop the parse.
class MultipartReceiver {
public:
    virtual ~MultipartReceiver() = default;
    virtual PartHeader partBegin(const PartFields& fields) = 0;
    virtual bool partData(std::string_view data) = 0;
    virtual bool partEnd() = 0;
};

class MultipartParser {
public:
    MultipartParser(std::string_view boundary, MultipartReceiver& receiver, MultipartLimits limits = {});

    // Parses the next piece of the body: a MultipartError once the body is refused, the same
    // one at every call after. Data after the closing delimiter is ignored.
    std::error_code feed(std::string_view data);
    // The body ended: an error unless the closing delimiter has been seen.
    std::error_code finish();

    bool done() const { return state_ == State::done; }

private:
    enum class State { preamble, headers, body, delimiterLine, done, failed };

    std::error_code fail(MultipartError e);
    std::error_code process(std::string_view data);
    std::size_t scanBody(std::string_view data);
    std::error_code preambleLine(std::string_view line);
    std::error_code headerLine(std::string_view line);
    std::error_code flushField();
    std::error_code delimiterLineEnd(std::string_view rest, bool atEnd);
    std::error_code startPart();

    MultipartReceiver& receiver_;
    MultipartLimits limits_;
    std::string dashBoundary_;    // "--" boundary
    std::string nlDashBoundary_;  // line end, "--", boundary; the line end becomes "\n" for bodies using bare LF
    std::string nl_ = "\r\n";
    State state_ = State::preamble;
    // Why the body was refused, once state_ is failed. Kept as the enum rather than an error_code:
    // a handler's coroutine frame holds the parser, and Asio recycles frames only up to a size.
    MultipartError error_ = MultipartError::malformed;

    std::string line_;           // the line being gathered (preamble, headers, delimiter line)
    bool skippingLine_ = false;  // a preamble line too long to be a delimiter
    std::string field_;          // the header field being gathered, continuation lines included
    PartFields fields_;
    std::size_t headerBytes_ = 0;
    std::size_t parts_ = 0;
    std::string tail_;        // body bytes that may start a delimiter, waiting for more
    bool bodyStart_ = false;  // nothing of the current part's body has been looked at yet
};

}  // namespace forms
