#include "tarvel/parallel.h"

#include <omp.h>

#include "tarvel/errors.h"

namespace tarvel {

int get_num_threads() { return omp_get_max_threads(); }

void set_num_threads(int n) {
    if (n < 1) throw ValueError("set_num_threads: n must be >= 1, got " + std::to_string(n));
    omp_set_num_threads(n);
}

std::int64_t omp_threads_in_team() { return omp_get_num_threads(); }
std::int64_t omp_thread_id() { return omp_get_thread_num(); }

}  // namespace tarvel
