// The one shape of a value or why there is none. Where only success or failure is told, a plain
// std::error_code is the shape; std::optional only where absence is no failure.
#pragma once

#include <boost/system/result.hpp>
#include <system_error>

namespace sys {

// A value, or the error code of why there is none. Read it with has_value(), * and ->, never
// value(), which throws.
template <class T>
using Result = boost::system::result<T, std::error_code>;

}  // namespace sys
