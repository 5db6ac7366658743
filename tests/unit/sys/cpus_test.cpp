// The processors a server may use: its affinity mask and the cgroup quotas above it.
#include "sys/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace {

TEST(CpusOfQuota, ReadsCpuMaxLines) {
    const struct {
        const char* line;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"max 100000", std::nullopt},      // no quota
        {"200000 100000", 2u},             //
        {"150000 100000", 2u},             // a part of a processor still needs a thread
        {"50000 100000", 1u},              //
        {"1000 100000", 1u},               //
        {"200000 0", std::nullopt},        // no period
        {"", std::nullopt},                //
        {"200000", std::nullopt},          //
        {"-1 100000", std::nullopt},       //
        {"200000 100000x", std::nullopt},  //
    };
    for (const auto& c : cases) EXPECT_EQ(sys::cpusOfQuota(c.line), c.cpus) << c.line;
}

class UsableCpus : public fakes::TempDirTest {};

// The lowest quota from the process's own cgroup up to the root binds, and none is above the
// affinity mask.
TEST_F(UsableCpus, TheLowestQuotaOnTheWayUpBinds) {
    const unsigned all = sys::usableCpus(dir + "/none", dir + "/none");
    ASSERT_GE(all, 1u);
    std::filesystem::create_directories(dir + "/root/a/b");
    write("self", "0::/a/b\n");
    EXPECT_EQ(sys::usableCpus(dir + "/root", dir + "/self"), all) << "no cpu.max anywhere";
    write("root/a/cpu.max", "100000 100000\n");
    write("root/a/b/cpu.max", "max 100000\n");
    EXPECT_EQ(sys::usableCpus(dir + "/root", dir + "/self"), 1u) << "the parent's quota";
    write("root/a/cpu.max", "100000000 100000\n");
    EXPECT_EQ(sys::usableCpus(dir + "/root", dir + "/self"), all) << "a quota above the processors there are";
    write("self", "0::/../a\n");
    EXPECT_EQ(sys::usableCpus(dir + "/root", dir + "/self"), all) << "a path that leaves the tree is not read";
}

// taskset or CPUAffinity= leaves the process fewer processors than the machine has.
TEST(UsableCpusOfTheMask, FollowsTheAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned cpus = sys::usableCpus("/nonexistent", "/nonexistent");
    ::sched_setaffinity(0, sizeof before, &before);
    EXPECT_EQ(cpus, 1u);
}

}  // namespace
