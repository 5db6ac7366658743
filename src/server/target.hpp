// Splitting a request target into path, raw path, query and host.
#pragma once

#include <string_view>
#include <system_error>

#include "http/request.hpp"
#include "sys/errors.hpp"

namespace server {

// Why a request target cannot be read.
enum class TargetError {
    malformed = 1,  // neither "*", a path nor an absolute URL
    badEscape,      // a bad "%" escape in the path
};

// The category of TargetError and the message of each value, in order.
constexpr auto errorTexts(TargetError) {
    return sys::ErrorTexts{"target", {"malformed request target", "bad escape in the request path"}};
}
using sys::make_error_code;

// Fills path, rawPath, rawQuery and (for an absolute target) host of req from target.
// A CONNECT target that is not a path becomes the host with an empty path.
// A TargetError for a target that cannot be read.
std::error_code parseTarget(std::string_view method, std::string_view target, http::Request& req);

}  // namespace server
