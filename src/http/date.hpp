// HTTP dates (IMF-fixdate) and the local time stamps of the server's log lines.
#pragma once

#include <ctime>
#include <string>

namespace http {

// "Mon, 02 Jan 2006 15:04:05 GMT" for a time in seconds since the epoch.
std::string formatHttpDate(std::time_t t);

// "2006/01/02 15:04:05 " in local time, the prefix of every line the server logs.
std::string logStamp();

// Writes one line, stamped, to standard error.
void logLine(const std::string& text);

}  // namespace http
