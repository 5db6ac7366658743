#include "files/mime.hpp"

#include <fstream>
#include <optional>
#include <sstream>

#include "text/ascii.hpp"

namespace files {

namespace {

struct Builtin {
    std::string_view ext, type;
};

// Types every host agrees on, so that the common web files do not depend on the host's database.
constexpr Builtin builtins[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

std::string_view builtin(std::string_view ext) {
    for (const auto& b : builtins)
        if (b.ext == ext) return b.type;
    return {};
}

bool hasCharset(std::string_view type) {
    std::string lower = text::toLower(type);
    auto semi = lower.find(';');
    return semi != std::string::npos && lower.find("charset=", semi) != std::string::npos;
}

}  // namespace

MimeTable parseMimeTypes(std::string_view text) {
    MimeTable table;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string type, ext;
        if (!(fields >> type) || type[0] == '#') continue;
        if (type.compare(0, 5, "text/") == 0 && !hasCharset(type)) type += "; charset=utf-8";
        while (fields >> ext) {
            if (ext[0] == '#') break;
            // The first line naming an extension wins, as a reader of the file top to bottom expects.
            table.exact.emplace("." + ext, type);
            table.lower.emplace("." + text::toLower(ext), type);
        }
    }
    return table;
}

const MimeTable& hostMimeTable() {
    // Read once; a function-local static is initialised exactly once even under concurrent first calls.
    static const MimeTable table = [] {
        std::ifstream in("/etc/mime.types");
        if (!in) return MimeTable{};
        std::ostringstream text;
        text << in.rdbuf();
        return parseMimeTypes(text.str());
    }();
    return table;
}

std::string_view lookup(const MimeTable& table, std::string_view ext) {
    if (auto it = table.exact.find(std::string(ext)); it != table.exact.end()) return it->second;
    if (auto it = table.lower.find(text::toLower(ext)); it != table.lower.end()) return it->second;
    return {};
}

namespace {

std::string_view findType(std::string_view ext) {
    if (auto t = builtin(ext); !t.empty()) return t;
    if (auto t = builtin(text::toLower(ext)); !t.empty()) return t;
    return lookup(hostMimeTable(), ext);
}

}  // namespace

std::string_view typeByExtension(std::string_view ext) {
    if (ext.empty()) return {};
    // Files of one kind are asked for in runs: the last extension's type is kept per thread.
    thread_local std::optional<std::string> lastExt;
    thread_local std::string_view lastType;
    if (!lastExt || *lastExt != ext) {
        lastType = findType(ext);
        lastExt = std::string(ext);
    }
    return lastType;
}

}  // namespace files
