/*
 * Turns an errno value into strerror's text, lower-casing its first letter unless a second capital
 * follows it.
 */
#include "http/syserror.hpp"

#include <cstring>

namespace http {

std::string errnoText(int err) {
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] + 32);
    return text;
}

}  // namespace http
