// URL and HTML escaping shared by the router, the answers and the listings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Decodes "%XX" escapes (and "+" as a space when plusAsSpace); nothing on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace);

// Escapes text as a URL path: letters, digits and - . _ ~ $ & + , / : ; = @ stay, every
// other byte becomes "%" and two uppercase hexadecimal digits.
std::string escapePath(std::string_view path);

// Escapes & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string escapeHtml(std::string_view text);

// Whether escapePath leaves the character as it is.
bool isPathSafe(char c);

}  // namespace http
