#include "tarvel/parallel.h"

#include <cblas.h>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tarvel/errors.h"
#include "workpool/cpus.hpp"

namespace tarvel {

namespace {
// The BLAS library's own threads may hang in a forked child, as the OpenMP runtime's may.
void after_fork_in_child() { openblas_set_num_threads(1); }

struct ForkGuard {
    ForkGuard() { pthread_atfork(nullptr, nullptr, &after_fork_in_child); }
};
const ForkGuard fork_guard;
}  // namespace

bool serial_only() noexcept { return workpool::forked_child(); }

int get_num_threads() { return std::min(workpool::max_threads(), workpool::usable_cpus()); }

int threads_for(std::int64_t n, std::int64_t per_thread) noexcept {
    if (n <= 0) return 1;
    return workpool::threads_for(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(std::max<std::int64_t>(per_thread, 1)));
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
    // Beyond the BLAS maximum the library keeps retrying buffers for threads it cannot have (it hangs under an
    // address-space limit).
    if (const int blas_max = blas_max_threads(); blas_max > 0) n = std::min(n, blas_max);
    if (!workpool::prepare_thread()) throw std::bad_alloc();  // the thread's own OpenMP settings
    // The pool keeps the count as asked, since the affinity may widen later: each job is bounded by the CPUs
    // usable when it runs. The BLAS library's own threads (used outside pool jobs) only add waiting and
    // buffers beyond the CPUs of now.
    workpool::set_max_threads(n);
    const int blas = std::min(n, workpool::usable_cpus());
    omp_set_num_threads(blas);
    openblas_set_num_threads(serial_only() ? 1 : blas);
}

}  // namespace tarvel
