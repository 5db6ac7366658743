// Percent-encoding for links a program writes itself: a query value and a path, with lowercase
// hexadecimal, so that any byte of a name or a token survives the trip through a browser.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Passes letters, digits and - . _ ~; every other byte becomes "%" and two lowercase hex digits.
std::string queryEncode(std::string_view text);

// Like queryEncode, but also passes ! $ & * + , / : ; = @ [ ]. "%", "?" and "#" are always
// encoded, so the decoded path is the text itself and nothing of it is taken for a query or fragment.
std::string pathEncode(std::string_view text);

}  // namespace http
