// The run-time settings, filled once at start-up and read-only while serving.
#pragma once

#include <cstdint>
#include <string>

namespace web {

// Set by the build from the project's version.
inline constexpr const char* version = DROPWELL_VERSION;

struct Settings {
    std::string listen = "0.0.0.0:8088";
    std::string dir;
    std::string token;
    std::int64_t maxUpload = 104857600;
};

}  // namespace web
