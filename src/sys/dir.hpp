// Reading a directory's entries: names and entry types, with no stat and no heap per entry.
#pragma once

#include <fcntl.h>

#include <string_view>
#include <system_error>
#include <type_traits>

#include "sys/fd.hpp"

namespace sys {

enum class EntryType { unknown, regular, directory, symlink, other };

// Whether the reader looks up types the file system does not report (DT_UNKNOWN), with one
// fstatat of the entry itself, never of what a symbolic link points to.
enum class Types { asReported, resolved };

// Opens the directory at path (relative to the directory open as at) for reading its entries;
// invalid on failure, with errno set.
Fd openDirectory(const char* path, int at = AT_FDCWD);

using EntryVisitor = void (*)(void* context, std::string_view name, EntryType type);
std::error_code readEntries(int dirFd, Types types, EntryVisitor visit, void* context);

// Calls visit(name, type) for every entry of the directory open as dirFd, from the first,
// except "." and "..". The name is valid during the call only. On an error part-way the
// entries read before it have been visited.
template <typename Visit>
std::error_code readEntries(int dirFd, Types types, Visit&& visit) {
    using V = std::remove_reference_t<Visit>;
    return readEntries(
        dirFd, types,
        [](void* context, std::string_view name, EntryType type) { (*static_cast<V*>(context))(name, type); },
        const_cast<void*>(static_cast<const void*>(&visit)));
}

}  // namespace sys
