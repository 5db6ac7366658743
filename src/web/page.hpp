// The page template, built into the program and parsed once at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace web {

// The values one page shows; the names are the template's fields.
struct PageData {
    std::string listen;              // Listen
    std::string dir;                 // Dir
    std::string token;               // Token
    std::string base;                // Base
    std::vector<std::string> files;  // Files
    std::vector<std::string> ips;    // IPs
    std::string version;             // Version
    std::string maxUpload;           // MaxUpload: the upload limit as the page words it
};

class Page {
public:
    // Parses the built-in template; nothing and the parse error when it does not parse.
    static std::unique_ptr<Page> load(std::string& error);
    // Parses another template text (tests use this to check the fields and escapings).
    static std::unique_ptr<Page> parse(const std::string& text, std::string& error);

    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // Renders the page. Reads only the parsed template, so many threads may render at once.
    std::string render(const PageData& data) const;

private:
    struct Impl;
    explicit Page(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The upload limit in the page's words: "100MB" for whole mebibytes, "N bytes" otherwise,
// and a refusal for a limit of zero or below.
std::string describeMaxUpload(std::int64_t limit);

}  // namespace web
