// The access token a service manager hands over as a credential: a file named "token" in the
// directory $CREDENTIALS_DIRECTORY names, readable by this process alone.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "sys/errors.hpp"
#include "sys/result.hpp"

namespace dropwell {

enum class CredentialError {
    empty = 1,  // the file holds no token
    control,    // the token holds a byte no header can carry: a control character
};
// The category of CredentialError and the message of each value, in order.
constexpr auto errorTexts(CredentialError) {
    return sys::ErrorTexts{"credential", {"the file is empty", "the token holds a control character"}};
}
using sys::make_error_code;

// Reads the token credential from directory (the value of CREDENTIALS_DIRECTORY; null or empty
// when there is none): the token without its one line end ("\n" or "\r\n"). path is set to the
// file looked at, which an error line names. Nothing, and no failure, when there is no such file;
// a file that is there but cannot be read, is empty, or leaves a token holding a control
// character (a byte below 0x20, or 0x7f: CR, NUL, a second line) is a failure.
sys::Result<std::optional<std::string>> credentialToken(const char* directory, std::string& path);

}  // namespace dropwell
