/*
 * Formats times through strftime into stack buffers, in GMT for HTTP and in local time for log
 * lines.
 */
#include "http/date.hpp"

#include <cstdio>

namespace http {

std::string formatHttpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    // The names from %a and %b follow the process's LC_TIME locale; the default "C" locale gives
    // English ones.
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

std::string logStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
}

void logLine(const std::string& text) {
    // Joined first so that one fwrite, which locks the stream, keeps lines from different threads
    // apart.
    std::string line = logStamp() + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace http
