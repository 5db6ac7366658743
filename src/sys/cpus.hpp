// How many processors this process may use: its affinity mask, cut by a cgroup's CPU quota.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sys {

// The processors the process may run on and, where a cgroup v2 quota (cpu.max) of its own cgroup
// or of one above it is lower, that quota rounded up; at least 1. A machine of many cores may give
// a server two of them (taskset, systemd's CPUAffinity= or CPUQuota=): threads beyond those only
// take turns.
unsigned usableCpus();

// The same, with the cgroup file system at cgroupRoot and the process's cgroup list at selfCgroup
// (as /proc/self/cgroup writes it); for tests.
unsigned usableCpus(const std::string& cgroupRoot, const std::string& selfCgroup);

// The processors a cpu.max line ("QUOTA PERIOD", or "max PERIOD" for no quota) allows, rounded up;
// none for no quota or a line that is not of that shape.
std::optional<unsigned> cpusOfQuota(std::string_view cpuMax);

}  // namespace sys
