#pragma once
// The core's own random generator: one 64-bit Mersenne Twister per process, guarded by a mutex, seeded from
// OS entropy at start-up. Uniform doubles take the top 53 bits of a draw; normal values come from the
// Marsaglia polar method. Fills are sequential, so a seed fixes the values whatever the thread count.
#include <cstdint>

#include "tarvel/tensor.h"

namespace tarvel {

void manual_seed(std::uint64_t seed);

void fill_rand_uniform_withbound_(Tensor& t, double lo, double hi);  // lo > hi: ValueError
void fill_rand_uniform_(Tensor& t, double v = 1.0);                  // v * U[0, 1)
void fill_rand_signed_uniform_(Tensor& t, double v = 1.0);           // v * U[-1, 1)
void fill_rand_normal_(Tensor& t, double mean = 0.0, double stddev = 1.0);  // stddev < 0: ValueError
void fill_rand_binary_(Tensor& t, double v = 0.5);                   // 1 where u >= v, else 0

Tensor randu(const Shape& shape);
Tensor randn(const Shape& shape);

}  // namespace tarvel
