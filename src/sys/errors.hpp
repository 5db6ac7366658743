// System error texts in the lower-case form the program's messages use.
#pragma once

#include <string>

namespace sys {

// strerror(err) with its first letter in lower case: "address already in use".
std::string errnoText(int err);

}  // namespace sys
