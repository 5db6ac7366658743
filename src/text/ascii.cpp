// Case folding for protocol text.
#include "text/ascii.hpp"

namespace text {

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = toLower(c);
    return out;
}

}  // namespace text
