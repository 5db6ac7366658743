// The storage directory used when none is given: one in the user's home directory.
#pragma once

#include <string>

namespace cli {

// "<home>/dropwell" cleaned, or "./dropwell" when there is no home directory.
std::string defaultDir(const char* home);

}  // namespace cli
