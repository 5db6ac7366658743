// The page template: a small mustache subset compiled once at start-up into a tree, then
// rendered by appending to one string. Plain {{Field}} is HTML-escaped, "+" and NUL too,
// {{{Field}}} is raw, {{#Files}}/{{#IPs}} repeat for each item ({{.}}), and the sections
// {{#query}} and {{#path}} percent-encode what they hold and then HTML-escape it, so the
// template shows which escaping each place gets. Unknown names fail the parse, so a typo in
// the template stops start-up instead of rendering an empty place.
#include "web/page.hpp"

#include <string_view>
#include <utility>

#include "auth/token.hpp"
#include "netaddr/netaddr.hpp"
#include "text/ascii.hpp"
#include "text/escape.hpp"

namespace web {

// Turns template text into a tree of nodes once, then walks that tree for each page. Page::load
// hands pageText to Page::parse, where parseNodes calls itself for each section and reports a
// failure as an error code plus a detail in `where`. Page::render clears the output and lets
// renderNodes append to it, looking values up in the PageData of that call. Rendering only reads
// the tree, so what changes between pages lives in the arguments.
extern const std::string_view pageText;

namespace {

enum class Value { listen, dir, token, base, version, maxUpload, item };
enum class List { files, ips };
enum class Encoding { query, path };

// `kind` decides which of the other fields count; the rest keep their defaults. Text is held as a
// copy, so the tree does not depend on the template source after parsing.
struct Node {
    enum class Kind { text, value, list, encode } kind = Kind::text;
    std::string text;     // text
    Value value{};        // value
    bool escaped = true;  // value: HTML-escaped ({{x}}) or raw ({{{x}}})
    List list{};          // list
    Encoding encoding{};  // encode
    std::vector<Node> children;
};

// Matches the whole name, case included, and leaves v untouched when nothing matches.
bool valueNamed(std::string_view name, Value& v) {
    static constexpr std::pair<std::string_view, Value> names[] = {
        {"Listen", Value::listen}, {"Dir", Value::dir},         {"Token", Value::token},
        {"Base", Value::base},     {"Version", Value::version}, {"MaxUpload", Value::maxUpload},
        {".", Value::item}};
    for (const auto& [n, value] : names)
        if (n == name) return v = value, true;
    return false;
}

// Parses text from pos into nodes until the end, or until the closing tag of `open`.
std::error_code parseNodes(std::string_view text, std::size_t& pos, std::string_view open, std::vector<Node>& out,
                           std::string& where) {
    while (pos < text.size()) {
        std::size_t tag = text.find("{{", pos);
        // Plain text up to the next tag becomes its own node, and the loop then meets the tag
        // exactly at pos. "Hi {{Dir}}" gives the text "Hi " and moves pos to 3, where the tag
        // starts.
        if (tag != pos) {
            std::size_t end = tag == std::string_view::npos ? text.size() : tag;
            Node node;
            node.text = std::string(text.substr(pos, end - pos));
            out.push_back(std::move(node));
            pos = end;
            continue;
        }
        // "{{{" also begins with "{{", so the longer form has to be told apart before the closing
        // braces are looked for.
        const bool triple = text.compare(tag, 3, "{{{") == 0;
        const std::string_view close = triple ? "}}}" : "}}";
        std::size_t start = tag + (triple ? 3 : 2);
        std::size_t end = text.find(close, start);
        // No name can be read from a tag that never ends, so `where` gets its byte offset in the
        // template instead.
        if (end == std::string_view::npos) {
            where = std::to_string(tag);
            return TemplateError::unclosedTag;
        }
        std::string_view body = text::trim(text.substr(start, end - start), " ");
        // Moved on before the tag is acted on: a section's nested call must start at its content,
        // and a closing tag must leave its caller just behind it.
        pos = end + close.size();

        if (!triple && !body.empty() && body.front() == '/') {
            std::string_view name = text::trim(body.substr(1), " ");
            if (name != open) {
                where = "{{/" + std::string(name) + "}}";
                return TemplateError::unexpectedClose;
            }
            return {};
        }
        if (!triple && !body.empty() && body.front() == '#') {
            std::string_view name = text::trim(body.substr(1), " ");
            Node node;
            if (name == "Files" || name == "IPs") {
                node.kind = Node::Kind::list;
                node.list = name == "Files" ? List::files : List::ips;
            } else if (name == "query" || name == "path") {
                node.kind = Node::Kind::encode;
                node.encoding = name == "query" ? Encoding::query : Encoding::path;
            } else {
                where = name;
                return TemplateError::unknownSection;
            }
            // pos is shared with the nested call, which returns with it past the closing tag. In
            // "{{#query}}{{Token}}{{/query}}" the call starts at 10, collects one value node and
            // comes back with pos at 29.
            if (auto error = parseNodes(text, pos, name, node.children, where)) return error;
            out.push_back(std::move(node));
            continue;
        }
        Node node;
        node.kind = Node::Kind::value;
        node.escaped = !triple;
        if (!valueNamed(body, node.value)) {
            where = body;
            return TemplateError::unknownField;
        }
        out.push_back(std::move(node));
    }
    // The text ran out inside a section. The outermost call passes an empty `open`, for which the
    // end of the text is the normal way out.
    if (!open.empty()) {
        where = open;
        return TemplateError::unclosedSection;
    }
    return {};
}

std::string_view valueOf(Value v, const PageData& d, const std::string_view* item) {
    switch (v) {
        case Value::listen:
            return d.listen;
        case Value::dir:
            return d.dir;
        case Value::token:
            return d.token;
        case Value::base:
            return d.base;
        case Value::version:
            return d.version;
        case Value::maxUpload:
            return d.maxUpload;
        case Value::item:
            // "{{.}}" parses anywhere, but outside a list there is no item and it renders as
            // nothing.
            return item ? *item : std::string_view();
    }
    return {};
}

// `item` is the entry of the innermost list being repeated, null outside lists. A nested list
// replaces it for its own children; an encoding section passes it on.
void renderNodes(const std::vector<Node>& nodes, const PageData& d, const std::string_view* item, std::string& out) {
    for (const auto& n : nodes) {
        switch (n.kind) {
            case Node::Kind::text:
                out += n.text;
                break;
            case Node::Kind::value: {
                const std::string_view v = valueOf(n.value, d, item);
                if (n.escaped)
                    text::appendHtmlPlusAndNul(out, v);
                else
                    out += v;
                break;
            }
            case Node::Kind::list:
                if (n.list == List::files)
                    for (const std::string_view entry : d.files) renderNodes(n.children, d, &entry, out);
                else
                    for (const std::string_view entry : d.ips) renderNodes(n.children, d, &entry, out);
                break;
            case Node::Kind::encode: {
                // The children are rendered apart, with their own escaping, before the result is
                // encoded as a whole. A value in here is therefore best written raw: for the token
                // "a+b", {{{Token}}} in a query section gives "a%2bb", but {{Token}} first becomes
                // "a&#43;b" and then "a%26%2343%3bb".
                std::string inner;
                renderNodes(n.children, d, item, inner);
                // The HTML step still matters after encoding, as a path keeps "&" and "+". "a b/c"
                // becomes "a%20b/c" in a path section and "a%20b%2fc" in a query section.
                text::appendHtmlPlusAndNul(
                    out, n.encoding == Encoding::query
                             ? text::percentEncode(inner, text::isUnreserved, text::HexCase::lower)
                             : text::percentEncode(inner, text::isLinkPathSafe, text::HexCase::lower));
                break;
            }
        }
    }
}

}  // namespace

struct Page::Impl {
    std::vector<Node> nodes;
    std::size_t sizeHint = 0;  // the template's fixed text, a floor for the rendered size
};

Page::Page(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
Page::~Page() = default;

sys::Result<std::unique_ptr<Page>> Page::load(std::string& where) {
    return parse(std::string(pageText), where);
}

sys::Result<std::unique_ptr<Page>> Page::parse(const std::string& text, std::string& where) {
    auto impl = std::make_unique<Impl>();
    std::size_t pos = 0;
    // On an error the partly built tree goes with impl, and no Page is made.
    if (auto error = parseNodes(text, pos, "", impl->nodes, where)) return error;
    // Length of the whole source, tags included. It only guides the reserve in render, so the
    // output never depends on it.
    impl->sizeHint = text.size();
    return std::unique_ptr<Page>(new Page(std::move(impl)));
}

std::string templateErrorLine(std::error_code error, std::string_view where) {
    return error.message() + " " + std::string(where);
}

std::string Page::render(const PageData& data) const {
    std::string out;
    render(data, out);
    return out;
}

void Page::render(const PageData& data, std::string& out) const {
    // Callers may pass the same string again, as handleIndex does with its pooled body: the old
    // page is dropped and room already allocated can serve the next one. Nothing in `data` may
    // view into `out`.
    out.clear();
    // An estimate, not a limit: a 4000-byte template and 10 files reserve 4000 + 512 + 1280 = 5792
    // bytes, and the string grows if the page needs more.
    out.reserve(impl_->sizeHint + 512 + data.files.size() * 128);
    renderNodes(impl_->nodes, data, nullptr, out);
}

// Only whole mebibytes are shortened, so that no figure is rounded: 5242880 gives "5MB", 1572864
// gives "1572864 bytes". Zero and negative limits read as refusing uploads.
std::string describeMaxUpload(std::int64_t limit) {
    constexpr std::int64_t mebibyte = std::int64_t{1024} * 1024;
    if (limit <= 0) return "none (uploads are refused)";
    if (limit % mebibyte == 0) return std::to_string(limit / mebibyte) + "MB";
    return std::to_string(limit) + " bytes";
}

// Nothing is put between the "/" and what tokenQuery returns, so that text has to bring its own
// "?".
std::string baseURL(std::string_view host, std::string_view listen, std::string_view token) {
    return "http://" + netaddr::reachableHost(host, listen) + "/" + auth::tokenQuery(token);
}

}  // namespace web
