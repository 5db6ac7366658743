// Splitting a request target into path, raw path, query and host.
#pragma once

#include <string_view>

#include "messages/request.hpp"

namespace http {

// Fills path, rawPath, rawQuery and (for an absolute target) host of req from target.
// A CONNECT target that is not a path becomes the host with an empty path.
// Returns false for a target that cannot be read (a bad "%" escape in the path).
bool parseTarget(std::string_view method, std::string_view target, Request& req);

}  // namespace http
