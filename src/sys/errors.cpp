// System error texts in the lower-case form the program's messages use.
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

}  // namespace sys
