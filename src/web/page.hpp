// The page template, built into the program and parsed once at start-up.
#pragma once

#include <memory>
#include <string>

namespace web {

class Page {
public:
    // Parses the built-in template; nothing and the parse error when it does not parse.
    static std::unique_ptr<Page> load(std::string& error);
};

}  // namespace web
