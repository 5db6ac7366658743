// HTTP dates (IMF-fixdate): formatting and the three forms a request may carry.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// "Mon, 02 Jan 2006 15:04:05 GMT" for a time in seconds since the epoch.
std::string formatHttpDate(std::time_t t);

// Reads the three date forms HTTP allows: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the
// obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
// Nothing for any other text, or for a date that does not exist.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace text
