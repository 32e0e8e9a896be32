#pragma once
// The tensor core's loops on the shared pool (workpool.hpp). Threads follow the work: a loop gets one thread
// per `threshold` items, so small tensors run on the calling thread, and the items are handed out in chunks
// that threads claim one by one, so a thread the OS keeps descheduled on a busy machine delays no one.
#include <algorithm>
#include <cstdint>

#include "workpool/workpool.hpp"

namespace tarvel {

// Element count from which a flat elementwise loop is split across threads.
inline constexpr std::int64_t kParallelThreshold = static_cast<std::int64_t>(workpool::kElementGrain);

// The threads a parallel operation may use: the setting (OMP_NUM_THREADS, else OpenMP's default from the
// CPUs the process started on, or set_num_threads; 1 in a forked child until set_num_threads is called there)
// bounded by the CPUs the process may use now (its affinity and cgroup CPU quota, workpool/cpus.hpp). Code
// sizing per-thread scratch uses workpool::max_threads().
int get_num_threads();
// n >= 1, else ValueError. A count above what the BLAS library can use is clamped to it; otherwise the count
// is kept as asked, and each job runs on at most the CPUs usable when it runs (an affinity that widens later
// lets the same setting use more of them).
void set_num_threads(int n);

// Threads for `n` items at `per_thread` items each: at most workpool::max_threads(), 1 when fewer than two.
int threads_for(std::int64_t n, std::int64_t per_thread) noexcept;

// True in a child process after fork(): the BLAS library's own threads stay off there (the OpenMP runtime's team
// of the forking thread names threads the child does not have, and a parallel region would wait for them for
// ever). The core's products run as single-threaded BLAS calls on the pool, whose threads a child makes anew.
bool serial_only() noexcept;

// Calls body(begin, end, slot) over [0, n) in chunks, with one thread per `threshold` items (threads_for);
// slot < workpool::max_threads() tells apart the threads of one loop (for per-thread scratch).
template <class Body>
void parallel_for_slots(std::int64_t n, Body&& body, std::int64_t threshold = kParallelThreshold) {
    if (n <= 0) return;
    const int threads = threads_for(n, threshold);
    if (threads < 2) {
        body(std::int64_t{0}, n, 0);
        return;
    }
    const auto items = static_cast<std::uint64_t>(n);
    const auto least = static_cast<std::uint64_t>(std::max<std::int64_t>(1, threshold / std::int64_t{workpool::kChunksPerThread}));
    workpool::parallel_slots(items, workpool::chunk_for(items, threads, least), threads,
                             [&body](std::uint64_t b, std::uint64_t e, int slot) {
                                 body(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e), slot);
                             });
}

// Calls body(begin, end) over [0, n) in chunks, with one thread per `threshold` items.
template <class Body>
void parallel_for(std::int64_t n, Body&& body, std::int64_t threshold = kParallelThreshold) {
    parallel_for_slots(n, [&body](std::int64_t b, std::int64_t e, int) { body(b, e); }, threshold);
}

}  // namespace tarvel
