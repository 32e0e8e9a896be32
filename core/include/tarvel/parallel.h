#pragma once
// OpenMP helpers. Small tensors never open a parallel region: below the threshold the loop runs inline.
#include <cstdint>

namespace tarvel {

// Element count from which a flat elementwise loop is split across threads.
inline constexpr std::int64_t kParallelThreshold = 1 << 15;

int get_num_threads();
void set_num_threads(int n);  // n >= 1, else ValueError

// True in a child process after fork(): the OpenMP runtime of the parent may hang there, so every
// loop then runs serially.
bool serial_only() noexcept;

// Thin wrappers so this header needs no <omp.h> in every includer.
std::int64_t omp_threads_in_team();
std::int64_t omp_thread_id();

// Calls body(begin, end) over [0, n) in chunks; parallel when n >= threshold.
template <class Body>
void parallel_for(std::int64_t n, Body&& body, std::int64_t threshold = kParallelThreshold) {
    if (n <= 0) return;
    if (n < threshold || serial_only()) {
        body(std::int64_t{0}, n);
        return;
    }
#pragma omp parallel
    {
        const std::int64_t threads = omp_threads_in_team();
        const std::int64_t id = omp_thread_id();
        const std::int64_t chunk = (n + threads - 1) / threads;
        const std::int64_t begin = id * chunk;
        const std::int64_t end = begin + chunk < n ? begin + chunk : n;
        if (begin < end) body(begin, end);
    }
}

}  // namespace tarvel
