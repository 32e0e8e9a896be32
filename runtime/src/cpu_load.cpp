// How busy other processes keep this process's CPUs (see cpu_load.hpp).
#include "workpool/cpu_load.hpp"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

#include "lines.hpp"

namespace workpool {

namespace {

constexpr auto kWindow = std::chrono::milliseconds(100);
// Others' share of a CPU from which it counts as theirs: a thread of ours that shares a CPU with one of
// theirs costs the team less than the CPU gives it.
constexpr double kMostOfACpu = 0.7;

// Seconds per clock tick of /proc/stat, read while the library loads (a static built on first use could be
// half built in a forked child).
const double g_seconds_per_tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100);

}  // namespace

bool cpu_line(std::string_view line, int& cpu, std::uint64_t& busy) noexcept {
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') return false;
    const char* p = line.data() + 3;
    const char* const end = line.data() + line.size();
    auto [at, error] = std::from_chars(p, end, cpu);
    if (error != std::errc()) return false;
    // user nice system idle iowait irq softirq (steal, guest and guest_nice follow)
    std::uint64_t field[7] = {};
    for (std::uint64_t& f : field) {
        while (at < end && *at == ' ') ++at;
        const auto got = std::from_chars(at, end, f);
        if (got.ec != std::errc()) return false;
        at = got.ptr;
    }
    busy = field[0] + field[1] + field[2] + field[5] + field[6];
    return true;
}

int cpus_taken(double busy, double own, double wall) noexcept {
    if (!(wall > 0.0) || !(busy > own)) return 0;
    return static_cast<int>(std::floor((busy - own) / wall + (1.0 - kMostOfACpu)));
}

bool OthersLoad::sample(const CpuMask& mask, Sample& s) const noexcept {
    timespec own{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return false;
    std::uint64_t busy = 0;
    bool any = false;
    // The per-CPU lines follow the all-CPU line at the top of the file.
    const bool read = detail::for_each_line(stat_, [&](std::string_view line) {
        int cpu = 0;
        std::uint64_t ticks = 0;
        if (!cpu_line(line, cpu, ticks)) return !any;
        any = true;
        if (mask.has(cpu)) busy += ticks;
        return true;
    });
    if (!read || !any) return false;
    s.busy_ticks = busy;
    s.own_ns = static_cast<std::int64_t>(own.tv_sec) * 1'000'000'000 + own.tv_nsec;
    return true;
}

int OthersLoad::taken(const CpuMask& mask, std::chrono::steady_clock::time_point now) noexcept {
    const bool same = started_ && mask == mask_;
    if (same && now - start_ < kWindow) return taken_;
    Sample s;
    if (!sample(mask, s)) {
        started_ = false;
        return taken_ = 0;
    }
    if (same && s.busy_ticks >= first_.busy_ticks) {
        const double wall = std::chrono::duration<double>(now - start_).count();
        taken_ = cpus_taken(static_cast<double>(s.busy_ticks - first_.busy_ticks) * g_seconds_per_tick,
                            static_cast<double>(s.own_ns - first_.own_ns) * 1e-9, wall);
    } else {
        taken_ = 0;
    }
    mask_ = mask;
    started_ = true;
    start_ = now;
    first_ = s;
    return taken_;
}

}  // namespace workpool
