// The server's log: dated lines on standard error.
#pragma once

#include <string>

namespace sys {

// "2006/01/02 15:04:05 " in local time, the prefix of every line the server logs.
std::string logStamp();

// Writes one line, stamped, to standard error.
void logLine(const std::string& text);

}  // namespace sys
