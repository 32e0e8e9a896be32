#include "tarvel/parallel.h"

#include <cblas.h>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarvel/errors.h"

namespace tarvel {

namespace {
std::atomic<bool> forked_child{false};

void after_fork_in_child() {
    forked_child.store(true, std::memory_order_relaxed);
    openblas_set_num_threads(1);
}

struct ForkGuard {
    ForkGuard() { pthread_atfork(nullptr, nullptr, &after_fork_in_child); }
};
const ForkGuard fork_guard;
}  // namespace

bool serial_only() noexcept { return forked_child.load(std::memory_order_relaxed); }

int get_num_threads() { return serial_only() ? 1 : omp_get_max_threads(); }

int threads_for(std::int64_t n, std::int64_t per_thread) noexcept {
    if (per_thread < 1) per_thread = 1;
    const std::int64_t by_work = n / per_thread;
    if (by_work < 2) return 1;
    const int most = get_num_threads();
    return by_work < most ? static_cast<int>(by_work) : most;
}

namespace {
// The most threads the BLAS library was built for (its configuration string names it), or 0 when unknown.
int blas_max_threads() {
    const char* config = openblas_get_config();
    const char* at = config ? std::strstr(config, "MAX_THREADS=") : nullptr;
    return at ? std::atoi(at + std::strlen("MAX_THREADS=")) : 0;
}
}  // namespace

void set_num_threads(int n) {
    if (n < 1) throw ValueError("set_num_threads: n must be >= 1, got " + std::to_string(n));
    // More threads than CPUs only adds waiting, and beyond the BLAS maximum the library keeps retrying
    // buffers for threads it cannot have (it hangs under an address-space limit).
    n = std::min(n, std::max(1, omp_get_num_procs()));
    if (const int blas_max = blas_max_threads(); blas_max > 0) n = std::min(n, blas_max);
    omp_set_num_threads(n);
    openblas_set_num_threads(serial_only() ? 1 : n);
}

std::int64_t omp_threads_in_team() { return omp_get_num_threads(); }
std::int64_t omp_thread_id() { return omp_get_thread_num(); }

}  // namespace tarvel
