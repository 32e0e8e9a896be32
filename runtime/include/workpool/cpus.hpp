#pragma once
// The CPUs this process may use: those it may run on (its affinity, which the kernel keeps within the cgroup's
// cpuset) and the share of them that a cgroup CPU quota lets it have.
#include <array>
#include <cstdint>
#include <string_view>

namespace workpool {

// A set of CPU numbers, as the kernel's affinity calls give it (room for 8192 CPUs).
struct CpuMask {
    static constexpr int kMostCpus = 8192;
    std::array<std::uint64_t, kMostCpus / 64> words{};

    bool has(int cpu) const noexcept {
        return cpu >= 0 && cpu < kMostCpus && ((words[static_cast<std::size_t>(cpu) / 64] >> (cpu % 64)) & 1) != 0;
    }
    int count() const noexcept;
    bool operator==(const CpuMask& other) const noexcept { return words == other.words; }
};

// The CPUs the calling thread may run on now; false (and `mask` unchanged) when the kernel does not say.
bool affinity(CpuMask& mask) noexcept;

// CPUs a cgroup v2 `cpu.max` ("$QUOTA $PERIOD" in microseconds, "max" for none) grants, 0 for no quota
// (also for text that is not a quota).
double cpu_max_quota(std::string_view cpu_max) noexcept;

// CPUs a cgroup v1 CFS quota grants (`cpu.cfs_quota_us`, -1 for none, over `cpu.cfs_period_us`), 0 for none.
double cfs_quota(std::string_view quota_us, std::string_view period_us) noexcept;

// Threads that fit a quota of `cpus` CPUs: a part CPU counts whole, at least 1; 0 (no quota) gives 0.
int quota_threads(double cpus) noexcept;

// Threads that the CPU quotas of this process's cgroup and of those above it allow (the smallest), 0 when
// none is set. Read at most once a second: quotas seldom change.
int cgroup_quota_threads() noexcept;

// CPUs this process may use now: its affinity, bounded by the cgroup quota; at least 1.
int usable_cpus() noexcept;

// The same for the CPUs of `mask` (the calling thread's affinity, which it fills in).
int usable_cpus(CpuMask& mask) noexcept;

}  // namespace workpool
