/*
 * Estimates how much more memory the process can obtain and refuses large requests beyond that.
 * Three probes read the system's available memory, the address-space limit and the cgroup limit,
 * and the smallest answer wins. A probe that finds no limit or cannot read one returns the largest
 * 64-bit value, so it drops out of the minimum. The check reserves nothing, so an allocation that
 * passes it can still fail.
 */
#include "lattira/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>

namespace lattira {

namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

std::uint64_t mem_available() {
    std::ifstream f("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    while (f >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb << 10;
    return kUnknown;
}

std::uint64_t address_space_room() {
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kUnknown;
    // The first number in statm is the total virtual size in pages, the quantity RLIMIT_AS bounds.
    std::ifstream f("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(f >> pages)) return kUnknown;
    const std::uint64_t used = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const auto limit = static_cast<std::uint64_t>(lim.rlim_cur);
    return limit > used ? limit - used : 0;
}

std::uint64_t cgroup_room() {
    std::ifstream fmax("/sys/fs/cgroup/memory.max"), fcur("/sys/fs/cgroup/memory.current");
    std::string max;
    std::uint64_t cur = 0;
    // The word "max" means the group has no limit.
    if (!(fmax >> max) || max == "max" || !(fcur >> cur)) return kUnknown;
    const std::uint64_t limit = std::stoull(max);
    return limit > cur ? limit - cur : 0;
}

}  // namespace

std::uint64_t available_memory() noexcept {
    try {
        return std::min({mem_available(), address_space_room(), cgroup_room()});
    } catch (...) {
        return kUnknown;
    }
}

std::string format_bytes(std::uint64_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    // 1536 becomes 1.5 KiB; the bound on u keeps the index inside the seven units.
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        ++u;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}

void require_memory(std::uint64_t bytes, const std::string& what) {
    // Small requests return before any probe opens a file.
    if (bytes < kMemoryCheckFrom) return;
    const std::uint64_t room = available_memory();
    if (room == kUnknown || bytes <= room) return;
    throw OutOfMemory(what + " needs " + format_bytes(bytes) + ", but only " + format_bytes(room) +
                      " of memory is available");
}

}  // namespace lattira
