#pragma once
// How much of this process's CPUs other processes keep busy: the kernel's time of those CPUs (/proc/stat)
// less this process's own CPU time, over windows of a tenth of a second. Jobs of others on other CPUs do
// not count.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "workpool/cpus.hpp"

namespace workpool {

// One line of /proc/stat: for "cpuN ..." CPU N and its busy ticks (user, nice, system, irq and softirq time;
// not idle, iowait or steal, the hypervisor's); false for other lines, the all-CPU "cpu" line too.
bool cpu_line(std::string_view line, int& cpu, std::uint64_t& busy) noexcept;

// Whole CPUs that others kept busy in a window of `wall` seconds in which the CPUs were busy for `busy` CPU
// seconds, `own` of them this process's: a CPU counts once others used most of it (70%).
int cpus_taken(double busy, double own, double wall) noexcept;

class OthersLoad {
public:
    // `stat` names the kernel's per-CPU times (another file in tests); it must outlive the object.
    explicit OthersLoad(const char* stat = "/proc/stat") noexcept : stat_(stat) {}

    // CPUs of `mask` that other processes kept busy over the last finished window; 0 while nothing is known
    // (the first window, or a set of CPUs that changed).
    int taken(const CpuMask& mask, std::chrono::steady_clock::time_point now) noexcept;

private:
    struct Sample {
        std::uint64_t busy_ticks = 0;  // of the CPUs of mask_
        std::int64_t own_ns = 0;       // this process's CPU time
    };
    bool sample(const CpuMask& mask, Sample& s) const noexcept;

    const char* stat_;
    CpuMask mask_;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_{};
    Sample first_;
    int taken_ = 0;
};

}  // namespace workpool
