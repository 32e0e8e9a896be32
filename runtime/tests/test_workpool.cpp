#include <gtest/gtest.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <map>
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

namespace {

// Sum of sqrt(i) over [0, n), added per chunk of 1000 and the chunks in order: the same bits for any team.
double chunked_sum(std::uint64_t n, int threads) {
    const std::uint64_t chunk = 1000;
    std::vector<double> parts((n + chunk - 1) / chunk);
    workpool::parallel_ranges(n, chunk, threads, [&](std::uint64_t b, std::uint64_t e) {
        for (auto c = b; c < e; c += chunk) {  // a range run alone holds every chunk
            double s = 0;
            for (auto i = c; i < std::min(e, c + chunk); ++i) s += std::sqrt(static_cast<double>(i));
            parts[c / chunk] = s;
        }
    });
    return std::accumulate(parts.begin(), parts.end(), 0.0);
}

// Whether a job of `threads` took a helper within `seconds`: a busy machine may leave the team one thread.
bool takes_a_helper(int threads, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::atomic<int> top{0};
        workpool::parallel_slots(64, 1, threads, [&](std::uint64_t, std::uint64_t, int slot) {
            if (slot > top.load()) top.store(slot);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        if (top.load() > 0) return true;
    }
    return false;
}

// Under the sanitizer a child may block for ever in its runtime's allocator, whose lock another thread of the
// parent held at the fork: not this library's locks.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kSanitizerHang =
    "a forked child did not end: under the sanitizer one blocks in its runtime's allocator lock, held by another "
    "thread of the parent at the fork";

// The exit status of `pid` within `seconds`, or -1 (the child killed) when it did not end by then.
int exit_status_within(pid_t pid, int seconds) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// A child runs on one thread, whatever the parent's budget, until it sets one; then its jobs get helpers of its
// own (none of the parent's threads is in it) as the parent's do, with the parent's results.
TEST(Workpool, AForkedChildRunsOnOneThreadUntilItSetsABudget) {
    ThreadBudget budget(8);
    workpool::set_max_threads(8);
    const double expected = chunked_sum(1000000, 8);
    ASSERT_FALSE(workpool::forked_child());
    const pid_t pid = fork();
    if (pid == 0) {
        int bad = 0;
        bad |= !workpool::forked_child();
        bad |= (workpool::max_threads() != 1) << 1;
        bad |= (chunked_sum(1000000, workpool::max_threads()) != expected) << 2;
        workpool::set_max_threads(4);
        bad |= (workpool::max_threads() != 4) << 3;
        bad |= (chunked_sum(1000000, workpool::max_threads()) != expected) << 4;
        std::thread other([&bad] { bad |= (workpool::max_threads() != 1) << 5; });  // a budget is per thread
        other.join();
        _exit(bad ? bad : takes_a_helper(4, 5.0) ? 0 : 100);
    }
    const int child = exit_status_within(pid, 60);
    if (kSanitized && child == -1) GTEST_SKIP() << kSanitizerHang;
    ASSERT_TRUE(child == 0 || child == 100) << "child status " << child;
    // A child left without a helper is a fault only where the parent, on the same machine now, takes one.
    if (child == 100) {
        EXPECT_FALSE(takes_a_helper(4, 5.0));
    }
    workpool::set_max_threads(omp_get_max_threads());
}

// Forks come while another thread keeps the pool busy with jobs of four: each child makes its own team and
// computes the parent's values; none hangs.
TEST(Workpool, AForkWhileThePoolIsBusyNeverHangsTheChild) {
    const double expected = chunked_sum(300000, 1);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread busy([&] {
        workpool::set_max_threads(4);
        while (!stop.load()) wrong += chunked_sum(300000, 4) != expected;
    });
    std::map<int, int> children;  // by exit status: -1 did not end, -2 the fork failed
    std::uint64_t seed = 99;
    for (int run = 0; run < 60; ++run) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        std::this_thread::sleep_for(std::chrono::microseconds((seed >> 33) % 2000));
        const pid_t pid = fork();
        if (pid == 0) {
            workpool::set_max_threads(4);
            bool same = true;
            for (int i = 0; i < 3; ++i) same &= chunked_sum(300000, 4) == expected;
            _exit(same ? 0 : 3);
        }
        ++children[pid < 0 ? -2 : exit_status_within(pid, 20)];
    }
    stop = true;
    busy.join();
    EXPECT_EQ(wrong.load(), 0);
    if (kSanitized && children[-1] > 0 && children[0] + children[-1] == 60) GTEST_SKIP() << kSanitizerHang;
    EXPECT_EQ(children[0], 60) << children[3] << " computed other values, " << children[-1] << " did not end, "
                               << children[-2] << " forks failed";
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
