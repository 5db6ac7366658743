// The pool of threads for work that waits on a device.
#include "http/loop.hpp"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <functional>
#include <new>
#include <system_error>

#include "sys/cpus.hpp"

namespace http {

boost::asio::thread_pool& fileWorkers() {
    // Threads that mostly wait on the device, not on the processor: enough for the flushes of
    // several requests to be under way at once, so that the file system commits them together.
    static boost::asio::thread_pool pool(std::clamp(2 * sys::usableCpus(), 8u, 16u));
    return pool;
}

std::error_code errorOfStart(const std::function<void()>& start) {
    try {
        start();
    } catch (const boost::system::system_error& e) {
        return {e.code().value(), std::system_category()};
    } catch (const std::system_error& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    return {};
}

std::error_code startFileWorkers() {
    return errorOfStart([] { fileWorkers(); });
}

}  // namespace http
