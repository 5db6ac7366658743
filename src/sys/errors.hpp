// System error texts in the lower-case form the program's messages use, and the error categories
// of the program's own error enums.
#pragma once

#include <string>
#include <system_error>

namespace sys {

// strerror(err) with its first letter in lower case: "address already in use".
std::string errnoText(int err);

// The category of one of the program's error enums, whose values start at 1 (0 is no error): its
// name, and the words for each value, which `describe` gives.
template <typename Enum>
class EnumCategory final : public std::error_category {
public:
    using Describe = const char* (*)(Enum);
    EnumCategory(const char* name, Describe describe) : name_(name), describe_(describe) {}
    const char* name() const noexcept override { return name_; }
    std::string message(int value) const override { return describe_(static_cast<Enum>(value)); }

private:
    const char* name_;
    Describe describe_;
};

// The one category of Enum, made at the first call; later calls give the same object whatever
// they pass.
template <typename Enum>
const std::error_category& enumCategory(const char* name, const char* (*describe)(Enum)) {
    static const EnumCategory<Enum> category(name, describe);
    return category;
}

}  // namespace sys
