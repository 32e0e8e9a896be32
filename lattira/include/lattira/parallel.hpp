#pragma once
// The simulator's use of the shared pool (workpool.hpp): each operation takes one thread per
// kGrain amplitudes it touches, at most the OpenMP thread setting (OMP_NUM_THREADS), in chunks that threads
// claim one by one. Sums are added per chunk in a fixed order, so results do not depend on the thread count.
#include <cstdint>

#include "workpool/workpool.hpp"

namespace lattira {

inline constexpr std::uint64_t kGrain = workpool::kAmplitudeGrain;

// Amplitudes per piece of work that a thread claims, and per piece of a sum.
inline constexpr std::uint64_t kChunk = std::uint64_t{1} << 13;

// Items per piece of a pass over `items` items: at least kChunk, about eight pieces per thread.
inline std::uint64_t chunk_for(std::uint64_t items, int threads) { return workpool::chunk_for(items, threads, kChunk); }

using workpool::forked_child;
using workpool::max_threads;
using workpool::parallel_ranges;

// Threads for an operation that touches `amplitudes` amplitudes.
inline int threads_for(std::uint64_t amplitudes) noexcept { return workpool::threads_for(amplitudes, kGrain); }

}  // namespace lattira
