#include "tarvel/parallel.h"

#include <cblas.h>
#include <omp.h>
#include <pthread.h>

#include <atomic>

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

void set_num_threads(int n) {
    if (n < 1) throw ValueError("set_num_threads: n must be >= 1, got " + std::to_string(n));
    omp_set_num_threads(n);
    openblas_set_num_threads(serial_only() ? 1 : n);
}

std::int64_t omp_threads_in_team() { return omp_get_num_threads(); }
std::int64_t omp_thread_id() { return omp_get_thread_num(); }

}  // namespace tarvel
