// Start-up steps around the options: the default storage directory and creating it.
#pragma once

#include <string>

namespace cli {

// "<home>/dropwell" cleaned, or "./dropwell" when there is no home directory.
std::string defaultDir(const char* home);

// Creates path and every missing parent (0755 before the umask). Returns "" on success, else
// the error as "mkdir <path>: <reason>".
std::string makeDirs(const std::string& path);

}  // namespace cli
