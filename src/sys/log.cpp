// The server's log: dated lines on standard error.
#include "sys/log.hpp"

#include <cstdio>
#include <ctime>

namespace sys {

std::string logStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
}

void logLine(const std::string& text) {
    // One write per line, flushed at once, so lines from several threads do not interleave.
    std::string line = logStamp() + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace sys
