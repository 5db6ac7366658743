// The page template, built into the program and parsed once at start-up, and the address the
// page is reached by.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "sys/errors.hpp"
#include "sys/result.hpp"

namespace web {

// The values one page shows; the names are the template's fields.
struct PageData {
    std::string listen;                   // Listen
    std::string dir;                      // Dir
    std::string token;                    // Token
    std::string base;                     // Base
    std::vector<std::string_view> files;  // Files: views of names the caller keeps
    std::vector<std::string> ips;         // IPs
    std::string version;                  // Version
    std::string maxUpload;                // MaxUpload: the upload limit as the page words it
};

// Why a template does not parse.
enum class TemplateError {
    unclosedTag = 1,  // "{{" without its "}}"
    unexpectedClose,  // a closing tag of a section that is not open
    unknownSection,   // "{{#name}}" of no section the page knows
    unknownField,     // "{{name}}" of no field of PageData
    unclosedSection,  // the text ends inside a section
};

// The category of TemplateError and the message of each value, in order.
constexpr auto errorTexts(TemplateError) {
    return sys::ErrorTexts{
        "page template",
        {"unclosed tag at byte", "unexpected", "unknown section", "unknown field", "unclosed section"}};
}
using sys::make_error_code;

// The line that says why a template does not parse: "unknown field Nmae".
std::string templateErrorLine(std::error_code error, std::string_view where);

class Page {
public:
    // Parses the built-in template. When it does not parse, the TemplateError, and `where` names
    // what parsing stopped at: the tag, or the byte where an unclosed tag begins.
    static sys::Result<std::unique_ptr<Page>> load(std::string& where);
    // Parses another template text (tests use this to check the fields and escapings).
    static sys::Result<std::unique_ptr<Page>> parse(const std::string& text, std::string& where);

    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // Renders the page. Reads only the parsed template, so many threads may render at once.
    std::string render(const PageData& data) const;
    // The same into out, in place of what it held, keeping its capacity.
    void render(const PageData& data, std::string& out) const;

private:
    struct Impl;
    explicit Page(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The upload limit in the page's words: "100MB" for whole mebibytes, "N bytes" otherwise,
// and a refusal for a limit of zero or below.
std::string describeMaxUpload(std::int64_t limit);

// The address of the page with its token, which the page shows and its QR code holds:
// "http://" + the host it is reached by (netaddr::reachableHost) + "/" + the token's query.
std::string baseURL(std::string_view host, std::string_view listen, std::string_view token);

}  // namespace web
