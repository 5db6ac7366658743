// System error texts in the lower-case form the program's messages use, and the fallback of the
// program's own error categories.
#include "sys/errors.hpp"

#include <cstring>

namespace sys {

std::string errnoText(int err) {
    std::string text = std::strerror(err);
    // Lower the first letter of a word, not of an abbreviation such as "IO".
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] + 32);
    return text;
}

std::string enumMessage(const char* category, std::span<const char* const> messages, int value) {
    if (value < 1 || static_cast<std::size_t>(value) > messages.size())
        return std::string("unknown ").append(category).append(" error");
    return messages[static_cast<std::size_t>(value) - 1];
}

}  // namespace sys
