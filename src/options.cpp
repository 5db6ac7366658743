/*
 * Builds the command-line flag set by handing it the address of each settings field.
 */
#include "options.hpp"

namespace dropwell {

// The settings must stay alive and unmoved while the returned set is in use.
cli::FlagSet options(web::Settings& settings) {
    cli::FlagSet flags;
    flags.string("listen", &settings.listen, "listen address");
    flags.string("dir", &settings.dir, "storage directory");
    flags.string("token", &settings.token, "access token (random if empty)");
    flags.int64("max-upload", &settings.maxUpload, "max upload size bytes");
    return flags;
}

}  // namespace dropwell
