// The pool of threads for work that waits on a device.
#include "messages/loop.hpp"

#include <algorithm>
#include <thread>

namespace http {

boost::asio::thread_pool& fileWorkers() {
    // Threads that mostly wait on the device, not on the processor: enough for the flushes of
    // several requests to be under way at once, so that the file system commits them together.
    static boost::asio::thread_pool pool(std::clamp(2 * std::thread::hardware_concurrency(), 8u, 16u));
    return pool;
}

}  // namespace http
