#include "credential.hpp"

#include <cerrno>
#include <cstdint>

#include "sys/errors.hpp"
#include "sys/file.hpp"
#include "sys/io.hpp"

namespace dropwell {
namespace {

const char* describe(CredentialError e) {
    switch (e) {
        case CredentialError::empty:
            return "the file is empty";
    }
    return "unknown credential error";
}

// A token is a line of text: a file larger than this is not one.
constexpr std::size_t maxTokenFile = 4096;

}  // namespace

const std::error_category& credentialCategory() {
    return sys::enumCategory<CredentialError>("credential", describe);
}

std::error_code make_error_code(CredentialError e) {
    return {static_cast<int>(e), credentialCategory()};
}

std::error_code credentialToken(const char* directory, std::string& token, std::string& path, bool& found) {
    found = false;
    if (!directory || !*directory) return {};
    path = std::string(directory) + "/token";
    auto opened = sys::openRegular(path);
    if (opened.error == std::errc::no_such_file_or_directory) return {};
    found = true;
    if (opened.error) return opened.error;
    std::string text(maxTokenFile + 1, '\0');
    std::error_code error;
    text.resize(sys::preadAll(opened.fd.get(), text.data(), text.size(), 0, error));
    if (error) return error;
    if (text.size() > maxTokenFile) return std::make_error_code(std::errc::file_too_large);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) return CredentialError::empty;
    token = std::move(text);
    return {};
}

}  // namespace dropwell
