// The names of the storage directory that are the program's own and never anyone's file.
#pragma once

#include <string_view>

#include "sys/staged.hpp"

namespace store {

// The directory of the storage directory where incomplete resumable uploads wait.
inline constexpr std::string_view partialDirName = ".dropwell-partial";

// Whether an entry of the storage directory is the program's own: a temporary name, or the
// directory of incomplete uploads. Nothing lists, serves or takes such a name.
inline bool isPrivateName(std::string_view name) {
    return sys::isStagingName(name) || name == partialDirName;
}

}  // namespace store
