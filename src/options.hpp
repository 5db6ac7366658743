// The program's command-line options, each bound to its field of the settings.
#pragma once

#include "cli/flags.hpp"
#include "web/settings.hpp"

namespace dropwell {

// The four options, bound to the fields of settings; their defaults are the fields' values now.
cli::FlagSet options(web::Settings& settings);

}  // namespace dropwell
