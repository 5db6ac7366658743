#include "credential.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "sys/file.hpp"
#include "sys/io.hpp"

namespace dropwell {
namespace {

// A token is a line of text: a file larger than this is not one.
constexpr std::size_t maxTokenFile = 4096;

}  // namespace

sys::Result<std::optional<std::string>> credentialToken(const char* directory, std::string& path) {
    if (!directory || !*directory) return std::nullopt;
    path = std::string(directory) + "/token";
    auto opened = sys::openRegular(path);
    if (opened.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    if (!opened) return opened.error();
    std::string text(maxTokenFile + 1, '\0');
    std::error_code error;
    text.resize(sys::preadAll(opened->fd.get(), text.data(), text.size(), 0, error));
    if (error) return error;
    if (text.size() > maxTokenFile) return std::make_error_code(std::errc::file_too_large);
    // One line end, as an editor leaves it, Windows' included, is no part of the token; any other
    // control character would make a token that no header can carry and nobody types.
    if (text.ends_with("\r\n"))
        text.resize(text.size() - 2);
    else if (text.ends_with('\n'))
        text.pop_back();
    if (text.empty()) return CredentialError::empty;
    if (std::any_of(text.begin(), text.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        }))
        return CredentialError::control;
    return std::optional(std::move(text));
}

}  // namespace dropwell
