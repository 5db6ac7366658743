// The processors the process may use: sched_getaffinity, then the cgroup v2 cpu.max files from
// its own cgroup up to the root.
#include "sys/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <thread>

namespace sys {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

unsigned affinityCpus() {
    // A set large enough for any machine: the fixed cpu_set_t stops at 1,024 processors.
    constexpr int most = 8192;
    cpu_set_t* set = CPU_ALLOC(most);
    if (!set) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(most);
    CPU_ZERO_S(size, set);
    const int count = ::sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    return static_cast<unsigned>(count);
}

std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The cgroup v2 path of the process ("/system.slice/x.service"), from its "0::" line; empty when
// it has none.
std::string ownCgroup(const std::string& selfCgroup) {
    std::ifstream in(selfCgroup);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    return {};
}

}  // namespace

std::optional<unsigned> cpusOfQuota(std::string_view cpuMax) {
    const auto space = cpuMax.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto quota = number(cpuMax.substr(0, space));
    const auto period = number(cpuMax.substr(space + 1));
    if (!quota || !period || *period == 0) return std::nullopt;
    const std::uint64_t cpus = (*quota + *period - 1) / *period;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(cpus, 1, std::numeric_limits<unsigned>::max()));
}

unsigned usableCpus(const std::string& cgroupRoot, const std::string& selfCgroup) {
    unsigned cpus = affinityCpus();
    if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
    std::string path = ownCgroup(selfCgroup);
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string::npos) return cpus;
    // Each cgroup from the process's own up to the root may hold a quota; the lowest binds.
    for (;;) {
        if (auto quota = cpusOfQuota(readLine(cgroupRoot + path + "/cpu.max"))) cpus = std::min(cpus, *quota);
        if (path == "/" || path.empty()) break;
        path.erase(std::max<std::size_t>(path.rfind('/'), 1));
    }
    return cpus;
}

unsigned usableCpus() {
    return usableCpus("/sys/fs/cgroup", "/proc/self/cgroup");
}

}  // namespace sys
