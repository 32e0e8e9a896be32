// A small pool of worker threads that claim chunks of one job at a time (see parallel.hpp).
#include "lattira/parallel.hpp"

#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace lattira {

namespace {

std::atomic<bool> g_forked{false};

void mark_forked_child() { g_forked.store(true, std::memory_order_relaxed); }

struct ForkGuard {
    ForkGuard() { pthread_atfork(nullptr, nullptr, &mark_forked_child); }
};
const ForkGuard fork_guard;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

using Clock = std::chrono::steady_clock;
// Workers keep polling this long after a job before they sleep: the next gate of a circuit usually
// follows within microseconds.
constexpr auto kWorkerSpin = std::chrono::microseconds(100);
// The caller polls for chunks claimed by others this long before it yields its core to them.
constexpr auto kCallerSpin = std::chrono::microseconds(50);
constexpr int kMaxWorkers = 255;
// Waiting for helpers longer than this, and longer than twice the caller's own work, counts as a stall.
constexpr auto kStallSlack = std::chrono::microseconds(250);
constexpr std::uint64_t kProbeEvery = 64;
constexpr int kCleanToGrow = 8;

class Pool {
public:
    void run(std::uint64_t nchunks, int threads, void (*fn)(void*, std::uint64_t), void* ctx) {
        std::unique_lock<std::mutex> busy(run_mu_, std::try_to_lock);
        int helpers = 0;
        if (busy.owns_lock()) {
            const int team = team_cap(threads);
            helpers = team > 1 ? grow(team - 1) : 0;
        }
        if (helpers == 0) {
            for (std::uint64_t c = 0; c < nchunks; ++c) fn(ctx, c);
            return;
        }
        fn_ = fn;
        ctx_ = ctx;
        nchunks_ = nchunks;
        next_.store(0);
        done_.store(0);
        seats_.store(helpers);
        std::uint64_t epoch;
        {
            std::lock_guard<std::mutex> lock(mu_);
            epoch = epoch_.fetch_add(1) + 1;
        }
        open_.store(epoch);  // after every field above: a worker that sees it reads this job's fields
        const int sleeping = sleepers_.load();
        for (int i = 0; i < helpers && i < sleeping; ++i) cv_.notify_one();

        const auto start = Clock::now();
        std::uint64_t mine = 0;
        for (std::uint64_t c; (c = next_.fetch_add(1)) < nchunks;) {
            fn(ctx, c);
            ++mine;
        }
        done_.fetch_add(mine);
        const auto own_end = Clock::now();
        wait_until([&] { return done_.load() == nchunks; });
        const auto end = Clock::now();
        open_.store(0);
        wait_until([&] { return active_.load() == 0; });
        adapt(helpers + 1, own_end - start, end - own_end);
    }

private:
    template <class Pred>
    static void wait_until(Pred&& pred) {
        const auto start = Clock::now();
        for (unsigned i = 0; !pred(); ++i) {
            if ((i & 63) == 63 && Clock::now() - start > kCallerSpin)
                sched_yield();
            else
                cpu_relax();
        }
    }

    // The team size in use: the wanted size, bounded by what recent jobs showed the machine can give. On a
    // busy machine a helper may be descheduled holding a chunk; the caller then waits for it. Such a stall
    // halves the team; a run of clean jobs at the bound lets it grow by one. A team of one still tries two
    // now and then.
    int team_cap(int threads) {
        if (cap_ <= 1 && ++serial_jobs_ % kProbeEvery == 0) cap_ = 2;
        return threads < cap_ ? threads : cap_;
    }

    void adapt(int team, Clock::duration own, Clock::duration waited) {
        // A descheduled helper costs a scheduler time slice (milliseconds); waiting less than the caller's own
        // work or a quarter millisecond is ordinary jitter (a late wake-up, a page fault).
        const bool stalled = waited > std::max<Clock::duration>(2 * own, kStallSlack);
        if (stalled) {
            cap_ = team / 2 > 1 ? team / 2 : 1;
            clean_ = 0;
        } else if (team >= cap_ && cap_ < kMaxWorkers + 1 && ++clean_ >= kCleanToGrow) {
            cap_ = team + 1;
            clean_ = 0;
        }
    }

    // Makes up to `want` workers exist; returns how many there are (thread creation may fail).
    int grow(int want) {
        if (want > kMaxWorkers) want = kMaxWorkers;
        while (workers_ < want) {
            try {
                std::thread([this] { work(); }).detach();
            } catch (const std::system_error&) {
                break;
            }
            ++workers_;
        }
        return want < workers_ ? want : workers_;
    }

    void work() {
        std::uint64_t seen = epoch_.load();
        for (;;) {
            const auto start = Clock::now();
            for (unsigned i = 0; epoch_.load(std::memory_order_acquire) == seen; ++i) {
                if ((i & 63) == 63 && Clock::now() - start > kWorkerSpin) {
                    std::unique_lock<std::mutex> lock(mu_);
                    sleepers_.fetch_add(1);
                    cv_.wait(lock, [&] { return epoch_.load() != seen; });
                    sleepers_.fetch_sub(1);
                    break;
                }
                cpu_relax();
            }
            seen = epoch_.load();
            active_.fetch_add(1);
            // A job that already ended (or a later one) is left alone; fields are read only once admitted.
            if (open_.load() == seen && seats_.fetch_sub(1) > 0) {
                void (*const fn)(void*, std::uint64_t) = fn_;
                void* const ctx = ctx_;
                const std::uint64_t n = nchunks_;
                std::uint64_t mine = 0;
                for (std::uint64_t c; (c = next_.fetch_add(1)) < n;) {
                    fn(ctx, c);
                    ++mine;
                }
                done_.fetch_add(mine);
            }
            active_.fetch_sub(1);
        }
    }

    std::mutex run_mu_;  // one job at a time; a concurrent caller runs its job alone
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<int> active_{0};
    std::atomic<int> seats_{0};
    std::atomic<std::uint64_t> open_{0};  // epoch of the job taking helpers, 0 when none
    std::atomic<std::uint64_t> next_{0}, done_{0};
    void (*fn_)(void*, std::uint64_t) = nullptr;
    void* ctx_ = nullptr;
    std::uint64_t nchunks_ = 0;
    int workers_ = 0;            // guarded by run_mu_, as are the two below
    int cap_ = kMaxWorkers + 1;  // team bound learnt from stalls
    int clean_ = 0;              // clean jobs at the bound since it last changed
    std::uint64_t serial_jobs_ = 0;
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: detached workers outlive static destruction
    return *p;
}

}  // namespace

bool forked_child() noexcept { return g_forked.load(std::memory_order_relaxed); }

int max_threads() noexcept {
    if (forked_child()) return 1;
    const int t = omp_get_max_threads();
    return t < 1 ? 1 : t;
}

int threads_for(std::uint64_t amplitudes) noexcept {
    const std::uint64_t by_work = amplitudes / kGrain;
    if (by_work < 2) return 1;
    const int most = max_threads();
    return by_work < static_cast<std::uint64_t>(most) ? static_cast<int>(by_work) : most;
}

void run_chunks(std::uint64_t nchunks, int threads, void (*fn)(void*, std::uint64_t), void* ctx) {
    if (threads < 2 || nchunks < 2 || forked_child()) {
        for (std::uint64_t c = 0; c < nchunks; ++c) fn(ctx, c);
        return;
    }
    pool().run(nchunks, threads, fn, ctx);
}

}  // namespace lattira
