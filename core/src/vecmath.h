#pragma once
// Internal: elementary functions over arrays, on the vector library's 1-ulp kernels at the widest vector
// width the build targets. An element's result depends on its own value alone, never on where the array
// or a thread's chunk starts or ends, so results do not change with the thread count.
#include <algorithm>
#include <cstdint>

#include "tarvel/parallel.h"

namespace tarvel::vecmath {

// ExpMinusAbs: exp(-|x|), the exp of the sigmoid and of softplus
enum class Fn { Exp, ExpMinusAbs, Expm1, Log, Log1p, Sin, Cos, Tan, Sinh, Cosh, Tanh, Asin, Acos, Atan };

// y[i] = f(x[i]) for i < n; y may be x.
void map(Fn f, const double* x, double* y, std::int64_t n) noexcept;

// Time of an element of f in elements of an add.
std::int64_t cost(Fn f) noexcept;

// Elements per thread of a pass that costs `adds` adds an element: as long as kParallelThreshold elements of
// an add, so a helper's share pays for waking it whatever the function costs.
inline std::int64_t grain_for(std::int64_t adds) noexcept { return kParallelThreshold / std::max<std::int64_t>(adds, 1); }
inline std::int64_t grain(Fn f) noexcept { return grain_for(cost(f)); }

// Elements a block pipeline (for_blocks) hands over at a time: small enough to stay in the first-level cache.
inline constexpr std::int64_t kBlock = 256;

// Calls block(begin, count, scratch) over [0, n) in blocks of at most kBlock elements, scratch holding
// kBlock doubles: a function of several steps runs them block by block, each step a vector loop.
template <class Block>
void for_blocks(std::int64_t begin, std::int64_t end, Block&& block) {
    double scratch[kBlock];
    for (std::int64_t b = begin; b < end; b += kBlock) block(b, std::min(kBlock, end - b), scratch);
}

// for_blocks over [0, n) on the shared pool, `grain` elements per thread.
template <class Block>
void parallel_blocks(std::int64_t n, std::int64_t grain, Block&& block) {
    parallel_for(n, [&](std::int64_t b, std::int64_t e) { for_blocks(b, e, block); }, grain);
}

// out[i] = f(a[i]) on the shared pool, with f's grain.
inline void parallel_map(Fn f, const double* a, double* out, std::int64_t n) {
    parallel_for(n, [&](std::int64_t b, std::int64_t e) { map(f, a + b, out + b, e - b); }, grain(f));
}

}  // namespace tarvel::vecmath
