// Lexical path handling: cleaning and the parts of a name, with no look at the file system.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Collapses repeated "/", drops "." elements, resolves ".." against the element before it
// (never above the root of a rooted path) and drops a trailing "/". An empty result is ".".
std::string cleanPath(std::string_view path);

// The router's form: rooted, cleaned, with a trailing "/" kept when the path had one.
std::string cleanRequestPath(std::string_view path);

// The text after the last "/" once trailing "/" are removed; "/" for a path made only of "/".
std::string_view lastElement(std::string_view path);

// From the last "." of the last element to the end, the dot included: ".gz" for archive.tar.gz,
// ".profile" for .profile, "" for README.
std::string_view extensionOf(std::string_view name);

}  // namespace text
