#pragma once
// OpenMP helpers. Threads follow the work: a loop gets one thread per `threshold` items, so small tensors
// never open a parallel region and mid-sized ones do not wake every core (on a busy machine each extra thread
// is one more that a barrier may wait for while the OS has it descheduled).
#include <cstdint>

namespace tarvel {

// Element count from which a flat elementwise loop is split across threads.
inline constexpr std::int64_t kParallelThreshold = 1 << 15;

int get_num_threads();
// n >= 1, else ValueError. Larger counts than the CPUs or the BLAS library can use are clamped to them.
void set_num_threads(int n);

// Threads for `n` items at `per_thread` items each: at most get_num_threads(), 1 when fewer than two.
int threads_for(std::int64_t n, std::int64_t per_thread) noexcept;

// True in a child process after fork(): the OpenMP runtime of the parent may hang there, so every
// loop then runs serially.
bool serial_only() noexcept;

// Thin wrappers so this header needs no <omp.h> in every includer.
std::int64_t omp_threads_in_team();
std::int64_t omp_thread_id();

// Calls body(begin, end) over [0, n) in one contiguous chunk per working thread, with one working thread per
// `threshold` items (threads_for). The region always opens with the whole team: asking the OpenMP runtime
// for teams of changing sizes makes it rebuild its pool, and the next BLAS call (which takes the whole team)
// then pays milliseconds for a microsecond product. Threads beyond the working count leave at once.
template <class Body>
void parallel_for(std::int64_t n, Body&& body, std::int64_t threshold = kParallelThreshold) {
    if (n <= 0) return;
    const int working = threads_for(n, threshold);
    if (working < 2) {
        body(std::int64_t{0}, n);
        return;
    }
#pragma omp parallel
    {
        const std::int64_t team = omp_threads_in_team();
        const std::int64_t threads = working < team ? working : team;
        const std::int64_t id = omp_thread_id();
        const std::int64_t chunk = (n + threads - 1) / threads;
        const std::int64_t begin = id * chunk;
        const std::int64_t end = begin + chunk < n ? begin + chunk : n;
        if (id < threads && begin < end) body(begin, end);
    }
}

}  // namespace tarvel
