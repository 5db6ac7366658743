// The access token a service manager hands over as a credential: a file named "token" in the
// directory $CREDENTIALS_DIRECTORY names, readable by this process alone.
#pragma once

#include <string>
#include <system_error>

namespace dropwell {

enum class CredentialError {
    empty = 1,  // the file holds no token
    control,    // the token holds a byte no header can carry: a control character
};
const std::error_category& credentialCategory();
std::error_code make_error_code(CredentialError e);

// Reads the token credential from directory (the value of CREDENTIALS_DIRECTORY; null or empty
// when there is none) into token, without its one line end ("\n" or "\r\n"). path is set to the
// file looked at. found stays false, and nothing fails, when there is no such file; a file that
// is there but cannot be read, is empty, or leaves a token holding a control character (a byte
// below 0x20, or 0x7f: CR, NUL, a second line) is a failure.
std::error_code credentialToken(const char* directory, std::string& token, std::string& path, bool& found);

}  // namespace dropwell

template <>
struct std::is_error_code_enum<dropwell::CredentialError> : std::true_type {};
