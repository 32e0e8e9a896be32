/*
 * Checks how the library works out the CPUs a process may use and how many of those others keep
 * busy. The quota and CPU time parsers get fixed strings, so their results do not depend on the
 * machine. The affinity tests compare with what the kernel reports for the calling thread, and one
 * of them changes that affinity and puts it back. The load tests write their own stat file and
 * pass computed times to OthersLoad, so a one-second window passes without waiting; the order of
 * their calls matters, as a sample counts against an earlier one.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "workpool/cpu_load.hpp"
#include "workpool/cpus.hpp"

namespace {

TEST(CpuMaxQuota, GivesTheCpusOfTheQuotaOrNone) {
    // The text is a quota and a period, and the result their quotient: 150000 / 100000 gives 1.5
    // CPUs. Zero stands for no limit and also for text that is refused: a missing or zero period,
    // a sign, an exponent or a third field.
    const std::vector<std::pair<const char*, double>> cases = {
        {"max 100000", 0.0},     {"max 100000\n", 0.0}, {"200000 100000", 2.0},   {"50000 100000", 0.5},
        {"150000 100000\n", 1.5}, {"400000 50000", 8.0}, {"max", 0.0},             {"", 0.0},
        {"200000", 0.0},         {"abc 100000", 0.0},   {"100000 0", 0.0},        {"-1 100000", 0.0},
        {"1e5 100000", 0.0},     {"100000 100000 7", 0.0}};
    for (const auto& [text, cpus] : cases) EXPECT_DOUBLE_EQ(workpool::cpu_max_quota(text), cpus) << '"' << text << '"';
}

TEST(CfsQuota, GivesTheCpusOfTheQuotaOrNoneForMinusOne) {
    EXPECT_DOUBLE_EQ(workpool::cfs_quota("-1\n", "100000\n"), 0.0);
    EXPECT_DOUBLE_EQ(workpool::cfs_quota("200000\n", "100000\n"), 2.0);
    EXPECT_DOUBLE_EQ(workpool::cfs_quota("50000", "100000"), 0.5);
    EXPECT_DOUBLE_EQ(workpool::cfs_quota("50000", "0"), 0.0);
    EXPECT_DOUBLE_EQ(workpool::cfs_quota("", "100000"), 0.0);
}

TEST(QuotaThreads, APartCpuCountsWholeAndNoQuotaGivesNone) {
    // Fractions round up, so 0.01 CPU still gives one thread and 1.5 gives two. Zero and below
    // mean no quota and give 0, which is not a thread count to run with.
    const std::vector<std::pair<double, int>> cases = {{0.0, 0}, {-1.0, 0}, {0.01, 1}, {0.5, 1}, {1.0, 1},
                                                       {1.5, 2}, {2.0, 2}, {16.0, 16}};
    for (const auto& [cpus, threads] : cases) EXPECT_EQ(workpool::quota_threads(cpus), threads) << cpus;
}

TEST(Cpus, UsableCpusAreTheAffinityAtMost) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    workpool::CpuMask mask;
    ASSERT_TRUE(workpool::affinity(mask));
    EXPECT_EQ(mask.count(), CPU_COUNT(&set));
    // Equal counts could hide different CPUs, so membership is compared CPU by CPU too.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) ASSERT_EQ(mask.has(cpu), CPU_ISSET(cpu, &set) != 0) << cpu;
    const int usable = workpool::usable_cpus();
    EXPECT_GE(usable, 1);
    EXPECT_LE(usable, CPU_COUNT(&set));
}

TEST(Cpus, UsableCpusFollowAnAffinityChangedAfterStart) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int first = -1;
    // Takes a CPU the thread already has, since the kernel may refuse one outside its allowed set.
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
        if (CPU_ISSET(cpu, &before)) first = cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // The result is kept and judged only after the old mask is back, so that later tests in this
    // process do not run pinned to one CPU.
    const int pinned = workpool::usable_cpus();
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(pinned, 1);
}

TEST(CpuLine, ReadsTheBusyTicksOfOneCpu) {
    int cpu = -1;
    std::uint64_t busy = 0;
    // user nice system idle iowait irq softirq steal guest guest_nice: idle, iowait and steal are not busy
    ASSERT_TRUE(workpool::cpu_line("cpu3 100 5 20 1000 7 2 1 50 0 0", cpu, busy));
    EXPECT_EQ(cpu, 3);
    // 100 + 5 + 20 + 2 + 1 = 128; the 1000 idle, 7 iowait and 50 steal ticks stay out.
    EXPECT_EQ(busy, 128u);
    ASSERT_TRUE(workpool::cpu_line("cpu12 1 2 3 4 5 6 7", cpu, busy));  // older kernels: fewer fields
    EXPECT_EQ(cpu, 12);
    EXPECT_EQ(busy, 1u + 2 + 3 + 6 + 7);
    // Refused are the sum line of all CPUs, which has no number after "cpu", a CPU line with too
    // few fields, and lines of other kinds.
    for (const char* other : {"cpu  321017 0 54057 464300 1718 0 535 42741 0 0", "intr 1 2 3", "cpu5 1 2 3", "cpux 1 2 3 4 5 6 7",
                              "ctxt 12345", ""})
        EXPECT_FALSE(workpool::cpu_line(other, cpu, busy)) << '"' << other << '"';
}

TEST(CpusTaken, ACpuCountsOnceOthersUsedMostOfIt) {
    struct Case {
        // CPU seconds summed over the CPUs, the part this process used itself, and the length of
        // the window. With 0.275, 0.2 and 0.1 the others used 0.75 of a CPU, which counts as one;
        // with 0.26 they used 0.6, which counts as none.
        double busy, own, wall;
        int taken;
    };
    // Windows of 0.1 s on four CPUs.
    for (const Case& c : {Case{0.0, 0.0, 0.1, 0}, Case{0.4, 0.4, 0.1, 0}, Case{0.4, 0.2, 0.1, 2},
                          Case{0.26, 0.2, 0.1, 0}, Case{0.275, 0.2, 0.1, 1}, Case{0.35, 0.4, 0.1, 0},
                          Case{0.4, 0.0, 0.1, 4}, Case{0.4, 0.0, 0.0, 0}})
        EXPECT_EQ(workpool::cpus_taken(c.busy, c.own, c.wall), c.taken) << c.busy << " " << c.own << " " << c.wall;
}

// A file of per-CPU times as the kernel writes them, rewritten between samples.
class StatFile {
public:
    StatFile() {
        // mkstemp replaces the X's in place, so this must be a writable array and is copied to
        // path_ only after the call.
        char name[] = "/tmp/workpool_stat_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path_ = name;
    }
    ~StatFile() { std::remove(path_.c_str()); }
    // busy[i] ticks (user time) of CPU i, and a long line after the CPU lines as the kernel's "intr" line is.
    void write(const std::vector<unsigned long>& busy) const {
        std::FILE* f = std::fopen(path_.c_str(), "w");
        // A failed assertion here returns from write() alone; the calling test goes on.
        ASSERT_NE(f, nullptr);
        unsigned long all = 0;
        for (const unsigned long b : busy) all += b;
        std::fprintf(f, "cpu  %lu 0 0 1000 0 0 0 0 0 0\n", all);
        // Only user time differs between CPUs and the idle ticks stay at 1000, so the busy ticks
        // of CPU i are exactly busy[i].
        for (std::size_t i = 0; i < busy.size(); ++i) std::fprintf(f, "cpu%zu %lu 0 0 1000 0 0 0 0 0 0\n", i, busy[i]);
        std::fprintf(f, "intr");
        for (int i = 0; i < 5000; ++i) std::fprintf(f, " %d", i);
        std::fprintf(f, "\nctxt 1\n");
        std::fclose(f);
    }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

workpool::CpuMask cpus(std::initializer_list<int> list) {
    workpool::CpuMask mask;
    // CPU 70 is bit 6 of word 1. The one is 64 bits wide because shifting a plain int that far
    // would be undefined.
    for (const int cpu : list) mask.words[static_cast<std::size_t>(cpu) / 64] |= std::uint64_t{1} << (cpu % 64);
    return mask;
}

TEST(OthersLoad, CountsOnlyTheLoadOnTheProcesssCpus) {
    const StatFile stat;
    workpool::OthersLoad load(stat.path());
    // The kernel's CPU times are in these ticks, so hz more of them over one second is one full
    // CPU.
    const long hz = sysconf(_SC_CLK_TCK);
    const auto t0 = std::chrono::steady_clock::now();
    const auto window = std::chrono::seconds(1);  // hz ticks per CPU kept fully busy
    const workpool::CpuMask mine = cpus({0, 1, 2, 3});
    stat.write(std::vector<unsigned long>(16, 1000));
    EXPECT_EQ(load.taken(mine, t0), 0);  // nothing known yet
    // Others keep CPUs 4-15 fully busy and CPU 1 for 90% of the window.
    std::vector<unsigned long> later(16, 1000 + static_cast<unsigned long>(hz));
    for (int cpu = 0; cpu < 4; ++cpu) later[static_cast<std::size_t>(cpu)] = 1000;
    // With 100 ticks a second CPU 1 goes from 1000 to 1090, which is 0.9 of a CPU and enough to
    // count as taken. CPUs 4-15 gain 100 each but are not in the mask.
    later[1] += static_cast<unsigned long>(0.9 * static_cast<double>(hz));
    stat.write(later);
    EXPECT_EQ(load.taken(mine, t0 + window / 20), 0);  // the window has not ended: the last figure
    EXPECT_EQ(load.taken(mine, t0 + window), 1);
    // The same busy CPUs seen from CPUs 4-15 (the window ends again only a window later).
    const workpool::CpuMask theirs = cpus({4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    EXPECT_EQ(load.taken(theirs, t0 + window), 0);  // a new set of CPUs: nothing known about it
    // CPUs 0-3 gain a full window as well, yet the answer stays at the 12 CPUs asked about.
    for (auto& b : later) b += static_cast<unsigned long>(hz);
    stat.write(later);
    EXPECT_EQ(load.taken(theirs, t0 + 2 * window), 12);
}

TEST(OthersLoad, KnowsNothingWithoutTheKernelsFigures) {
    workpool::OthersLoad load("/nonexistent/stat");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(load.taken(cpus({0}), t0), 0);
    // A whole window after the first call, so this zero comes from the unreadable file and not
    // from a window still open.
    EXPECT_EQ(load.taken(cpus({0}), t0 + std::chrono::seconds(1)), 0);
}

}  // namespace
