// Lexical path cleaning, with no look at the file system.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Collapses repeated "/", drops "." elements, resolves ".." against the element before it
// (never above the root of a rooted path) and drops a trailing "/". An empty result is ".".
std::string cleanPath(std::string_view path);

// The router's form: rooted, cleaned, with a trailing "/" kept when the path had one.
std::string cleanRequestPath(std::string_view path);

}  // namespace http
