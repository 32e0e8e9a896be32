#include <gtest/gtest.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "workpool/workpool.hpp"

namespace {

// Restores the calling thread's OpenMP setting.
struct ThreadBudget {
    explicit ThreadBudget(int n) : before(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~ThreadBudget() { omp_set_num_threads(before); }
    int before;
};

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace

TEST(Workpool, EveryChunkRunsOnceOnSlotsBelowTheThreadCount) {
    for (const int threads : {1, 2, 7, 16}) {
        ThreadBudget budget(threads);
        const std::uint64_t n = 1000003;
        std::vector<std::atomic<int>> seen(n);
        std::atomic<int> bad_slot{0};
        const int t = workpool::threads_for(n, 1000);
        EXPECT_EQ(t, threads);
        workpool::parallel_slots(n, workpool::chunk_for(n, t, 100), t, [&](std::uint64_t b, std::uint64_t e, int slot) {
            if (slot < 0 || slot >= t) bad_slot.fetch_add(1);
            for (auto i = b; i < e; ++i) seen[i].fetch_add(1);
        });
        EXPECT_EQ(bad_slot.load(), 0);
        for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << "threads " << threads << " item " << i;
    }
}

TEST(Workpool, LoopsInsideAJobRunOnTheWorkerAlone) {
    ThreadBudget budget(4);
    std::atomic<int> nested_budget{0};
    workpool::parallel_ranges(64, 1, 4, [&](std::uint64_t, std::uint64_t) {
        if (workpool::in_worker()) nested_budget.store(workpool::max_threads() + omp_get_max_threads());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    // A worker that took part sees a budget of one, for the pool and for BLAS alike.
    EXPECT_TRUE(nested_budget.load() == 0 || nested_budget.load() == 2);
}

TEST(Workpool, AnExceptionReachesTheCallerAndThePoolStaysUsable) {
    ThreadBudget budget(8);
    EXPECT_THROW(workpool::parallel_ranges(10000, 10, 8,
                                           [](std::uint64_t b, std::uint64_t) {
                                               if (b == 5000) throw std::runtime_error("chunk failed");
                                           }),
                 std::runtime_error);
    std::atomic<std::uint64_t> sum{0};
    workpool::parallel_ranges(10000, 10, 8, [&](std::uint64_t b, std::uint64_t e) {
        std::uint64_t s = 0;
        for (auto i = b; i < e; ++i) s += i;
        sum.fetch_add(s);
    });
    EXPECT_EQ(sum.load(), 10000ull * 9999 / 2);
}

TEST(Workpool, AForkedChildRunsItsLoopsAlone) {
    ThreadBudget budget(8);
    workpool::parallel_ranges(1000, 1, 8, [](std::uint64_t, std::uint64_t) {});
    const pid_t pid = fork();
    if (pid == 0) {
        std::uint64_t total = 0;
        workpool::parallel_ranges(1000, 1, 8, [&](std::uint64_t b, std::uint64_t e) { total += e - b; });
        _exit(workpool::forked_child() && workpool::max_threads() == 1 && total == 1000 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Workpool, WorkersSleepAfterABurst) {
    ThreadBudget budget(8);
    std::vector<double> x(1 << 20, 1.0);
    for (int rep = 0; rep < 50; ++rep)
        workpool::parallel_ranges(x.size(), 1 << 14, 8, [&](std::uint64_t b, std::uint64_t e) {
            for (auto i = b; i < e; ++i) x[i] = x[i] * 1.0000001;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(cpu_seconds() - before, 0.03);
}
