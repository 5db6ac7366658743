// Content types by file name extension: a built-in table first, then the host's MIME database.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace files {

// The content type for an extension such as ".png", looked up as written and then in lower case;
// "" when neither the built-in table nor the host's database knows it. The host's database
// (/etc/mime.types) is read once, on the first call, and is safe to share between threads. The text
// lives as long as the program.
std::string_view typeByExtension(std::string_view ext);

// A host database: extensions (with their dot) to types.
struct MimeTable {
    std::unordered_map<std::string, std::string> exact;  // as written in the file
    std::unordered_map<std::string, std::string> lower;  // by the lower-case extension
};

// Parses the text of a mime.types file. Types under "text/" without a charset get "; charset=utf-8".
MimeTable parseMimeTypes(std::string_view text);
const MimeTable& hostMimeTable();
// The type table holds for ext (text of the table), "" when it holds none.
std::string_view lookup(const MimeTable& table, std::string_view ext);

}  // namespace files
