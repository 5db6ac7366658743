#include "web/page.hpp"

namespace web {

std::unique_ptr<Page> Page::load(std::string&) { return std::make_unique<Page>(); }

}  // namespace web
