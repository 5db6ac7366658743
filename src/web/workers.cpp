// The pool of threads for blocking file work.
#include "web/workers.hpp"

#include <algorithm>
#include <thread>

namespace web {

boost::asio::thread_pool& fileWorkers() {
    // A few threads: file work waits on the device, not on the processor, and a few requests
    // flushing at once let the device take their writes together.
    static boost::asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
    return pool;
}

}  // namespace web
