// The storage directory used when none is given.
#include "cli/default_dir.hpp"

#include "text/path.hpp"

namespace cli {

std::string defaultDir(const char* home) {
    if (!home || !*home) return "./dropwell";
    return text::cleanPath(std::string(home) + "/dropwell");
}

}  // namespace cli
