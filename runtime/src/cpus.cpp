// The CPUs this process may use (see cpus.hpp).
#include "workpool/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <thread>

#include "lines.hpp"

namespace workpool {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kQuotaEvery = std::chrono::seconds(1);

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// A whole decimal number filling `s`; false for anything else.
bool whole(std::string_view s, long long& v) {
    s = trimmed(s);
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && error == std::errc() && end == s.data() + s.size();
}

double ratio(long long quota, long long period) {
    return quota > 0 && period > 0 ? static_cast<double>(quota) / static_cast<double>(period) : 0.0;
}

// Field `index` of `line`, fields parted by `sep`.
std::string_view field(std::string_view line, int index, char sep) {
    for (; index > 0; --index) {
        const std::size_t at = line.find(sep);
        if (at == std::string_view::npos) return {};
        line.remove_prefix(at + 1);
    }
    return line.substr(0, line.find(sep));
}

bool has_token(std::string_view list, std::string_view token) {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == token) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// One cgroup hierarchy as this process sees it: where it is mounted and this process's directory in it.
struct Hierarchy {
    std::string mount;
    std::string dir;
};

// The process's path in cgroup v2 (the "0::" line of /proc/self/cgroup) or in the v1 hierarchy that holds
// the "cpu" controller.
bool cgroup_path(bool v2, std::string& path) {
    bool found = false;
    detail::for_each_line("/proc/self/cgroup", [&](std::string_view line) {
        const std::string_view controllers = field(line, 1, ':');
        const bool match = v2 ? field(line, 0, ':') == "0" && controllers.empty() : has_token(controllers, "cpu");
        if (match) {
            const std::size_t second = line.find(':', line.find(':') + 1);
            path.assign(line.substr(second + 1));
            found = true;
        }
        return !found;
    });
    return found;
}

// Where the hierarchy holding `path` is mounted (/proc/self/mountinfo: "... root mount-point ... - type
// source options"), and the directory of `path` under that mount.
bool find_hierarchy(bool v2, const std::string& path, Hierarchy& h) {
    bool found = false;
    detail::for_each_line("/proc/self/mountinfo", [&](std::string_view line) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) return true;
        const std::string_view tail = line.substr(dash + 3);
        const std::string_view type = field(tail, 0, ' ');
        const bool match = v2 ? type == "cgroup2" : type == "cgroup" && has_token(field(tail, 2, ' '), "cpu");
        if (!match) return true;
        const std::string_view root = field(line, 3, ' ');
        h.mount.assign(field(line, 4, ' '));
        // Below the mount's root, or (a path outside what the mount shows) the mount itself.
        std::string_view below;
        if (root == "/")
            below = path;
        else if (path.compare(0, root.size(), root.data(), root.size()) == 0 &&
                 (path.size() == root.size() || path[root.size()] == '/'))
            below = std::string_view(path).substr(root.size());
        if (below == "/") below = {};
        h.dir = h.mount + std::string(below);
        found = true;
        return false;
    });
    return found;
}

// The smallest quota of the process's cgroup and of those above it, in CPUs, 0 for none.
double smallest_quota(bool v2) {
    std::string path;
    Hierarchy h;
    if (!cgroup_path(v2, path) || !find_hierarchy(v2, path, h)) return 0.0;
    double least = 0.0;
    std::string dir = h.dir;
    char a[128], b[128];
    for (;;) {
        double q = 0.0;
        if (v2)
            q = detail::first_line((dir + "/cpu.max").c_str(), a, sizeof a) ? cpu_max_quota(a) : 0.0;
        else if (detail::first_line((dir + "/cpu.cfs_quota_us").c_str(), a, sizeof a) &&
                 detail::first_line((dir + "/cpu.cfs_period_us").c_str(), b, sizeof b))
            q = cfs_quota(a, b);
        if (q > 0.0 && (least == 0.0 || q < least)) least = q;
        const std::size_t slash = dir.rfind('/');
        if (dir.size() <= h.mount.size() || slash == std::string::npos || slash < h.mount.size()) break;
        dir.resize(slash);
    }
    return least;
}

std::atomic<int> g_quota_threads{0};
std::atomic<Clock::rep> g_quota_read{0};
std::atomic<bool> g_quota_known{false};

}  // namespace

int CpuMask::count() const noexcept {
    int n = 0;
    for (const std::uint64_t w : words) n += static_cast<int>(std::bitset<64>(w).count());
    return n;
}

bool affinity(CpuMask& mask) noexcept {
    CpuMask got;
    if (sched_getaffinity(0, sizeof got.words, reinterpret_cast<cpu_set_t*>(got.words.data())) != 0) return false;
    if (got.count() == 0) return false;
    mask = got;
    return true;
}

double cpu_max_quota(std::string_view cpu_max) noexcept {
    const std::string_view text = trimmed(cpu_max);
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return 0.0;
    long long quota = 0, period = 0;
    if (!whole(text.substr(0, space), quota) || !whole(text.substr(space + 1), period)) return 0.0;  // "max ..."
    return ratio(quota, period);
}

double cfs_quota(std::string_view quota_us, std::string_view period_us) noexcept {
    long long quota = 0, period = 0;
    if (!whole(quota_us, quota) || !whole(period_us, period)) return 0.0;
    return ratio(quota, period);
}

int quota_threads(double cpus) noexcept {
    if (!(cpus > 0.0)) return 0;
    constexpr double kMost = 1 << 20;
    return std::max(1, static_cast<int>(std::ceil(std::min(cpus, kMost))));
}

int cgroup_quota_threads() noexcept {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep every = std::chrono::duration_cast<Clock::duration>(kQuotaEvery).count();
    if (g_quota_known.load(std::memory_order_acquire) && now - g_quota_read.load(std::memory_order_relaxed) < every)
        return g_quota_threads.load(std::memory_order_relaxed);
    int threads = 0;
    try {
        for (const bool v2 : {true, false}) {
            const int t = quota_threads(smallest_quota(v2));
            if (t > 0 && (threads == 0 || t < threads)) threads = t;
        }
    } catch (const std::exception&) {  // no heap for the paths: no quota known, asked again next time
        return g_quota_threads.load(std::memory_order_relaxed);
    }
    g_quota_threads.store(threads, std::memory_order_relaxed);
    g_quota_read.store(now, std::memory_order_relaxed);
    g_quota_known.store(true, std::memory_order_release);
    return threads;
}

int usable_cpus(CpuMask& mask) noexcept {
    int n = 0;
    if (affinity(mask)) {
        n = mask.count();
    } else {  // the kernel does not say: every CPU of the machine
        n = std::max(1, std::min(CpuMask::kMostCpus, static_cast<int>(std::thread::hardware_concurrency())));
        mask = CpuMask{};
        for (int cpu = 0; cpu < n; ++cpu) mask.words[static_cast<std::size_t>(cpu) / 64] |= std::uint64_t{1} << (cpu % 64);
    }
    const int quota = cgroup_quota_threads();
    return std::max(1, quota > 0 ? std::min(n, quota) : n);
}

int usable_cpus() noexcept {
    CpuMask mask;
    return usable_cpus(mask);
}

}  // namespace workpool
