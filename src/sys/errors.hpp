// System error texts in the lower-case form the program's messages use, and the error categories
// of the program's own error enums.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>

namespace sys {

// strerror(err) with its first letter in lower case: "address already in use".
std::string errnoText(int err);

// The message of value in an error enum's table, or for a value it does not have "unknown body
// error". Out of line: inlined, GCC warns of bounds on every string appended to a known message.
std::string enumMessage(const char* category, std::span<const char* const> messages, int value);

// The words of an error enum whose values start at 1 (0 is no error): its category's name, and
// the message of each value in order. An enum gets them from a constexpr function beside it,
// found by argument-dependent lookup:
//   constexpr auto errorTexts(BodyError) { return sys::ErrorTexts{"body", {"body too large", ...}}; }
template <std::size_t N>
struct ErrorTexts {
    const char* name;
    std::array<const char*, N> messages;
};
template <std::size_t N>
ErrorTexts(const char*, const char* const (&)[N]) -> ErrorTexts<N>;

template <class Enum>
concept ErrorEnum = std::is_enum_v<Enum> && requires(Enum e) {
    errorTexts(e);
};

// The category of an error enum: its name and messages from its table.
template <ErrorEnum Enum>
class EnumCategory final : public std::error_category {
public:
    constexpr EnumCategory() = default;
    const char* name() const noexcept override { return texts.name; }
    std::string message(int value) const override { return enumMessage(texts.name, texts.messages, value); }

private:
    static constexpr auto texts = errorTexts(Enum{});
};

// The one category object of an error enum, made before any code runs; inline, so that every
// unit shares the object that error codes compare by.
template <ErrorEnum Enum>
inline constinit const EnumCategory<Enum> enumCategory{};

// Makes `std::error_code error = BodyError::tooLarge;` work: the namespace of each error enum
// says `using sys::make_error_code;`, so that std::error_code finds this by argument-dependent
// lookup.
template <ErrorEnum Enum>
std::error_code make_error_code(Enum e) noexcept {
    return {static_cast<int>(e), enumCategory<Enum>};
}

}  // namespace sys

template <sys::ErrorEnum Enum>
struct std::is_error_code_enum<Enum> : std::true_type {};
