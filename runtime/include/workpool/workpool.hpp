#pragma once
// One pool of worker threads for the tensor core and the simulator, and the parallel policy both follow.
//
// A loop is cut into pieces ("chunks") that threads claim one by one, each starting on a contiguous range of
// its own (the same range job after job, so its data stays in its core's cache) before it takes over what
// is left of the others'. The calling thread claims chunks too
// and afterwards waits only for chunks another thread has already claimed, never for a thread to show up: a
// helper that the OS keeps descheduled on a busy machine finds nothing left when it runs. When the caller
// does have to wait long for a claimed chunk (a stall), the team halves; it grows back one thread at a time
// once the jobs since the stall ran clean for many times the time the stall cost. The team never exceeds the
// CPUs this process may use (the caller's affinity and the cgroup's CPU quota, see cpus.hpp) less those that
// other processes keep busy (cpu_load.hpp): other jobs on other CPUs leave it alone. The workers of a
// job's team spin after it through gaps between jobs like the recent ones (the other workers sleep), then
// sleep until a job wakes them. Inside a pool job and while another caller holds the pool, loops run on the
// calling thread. Workers run BLAS single-threaded (their OpenMP setting is 1). A child made by fork() has none
// of its parent's threads: its first job with a team makes a pool of its own, whose threads are the child's.
#include <cstdint>
#include <type_traits>

namespace workpool {

// ---- Policy: work per thread. A loop with less than two grains of work runs on the calling thread.

// Doubles per thread for a flat pass of the tensor core (some 20-60 us of work on one core): a helper's
// share must outweigh waking it, and on a busy machine the risk that it loses its core holding a chunk.
inline constexpr std::uint64_t kElementGrain = std::uint64_t{1} << 16;
// Amplitudes per thread for a simulator pass: a gate on 2^16 amplitudes takes some 30 us on one core.
inline constexpr std::uint64_t kAmplitudeGrain = std::uint64_t{1} << 16;
// Multiply-adds per thread for a matrix product (some 50 us on one core).
inline constexpr std::uint64_t kMultiplyAddGrain = std::uint64_t{1} << 21;
// Chunks per thread: many more than one, so running threads take over the share of a descheduled one.
inline constexpr std::uint64_t kChunksPerThread = 8;

// True in a child process made by fork().
bool forked_child() noexcept;

// True on a pool worker thread and inside a SerialSection.
bool in_worker() noexcept;

// The thread budget of the calling thread: what set_max_threads gave it, else its OpenMP setting; 1 on a pool
// worker and inside a SerialSection. In a forked child it is 1 until set_max_threads is called there (a budget
// set before the fork is the parent's). It changes only when set, so that one operation sees one budget
// throughout; the team that runs a job is bounded by the CPUs usable at the time as well.
int max_threads() noexcept;

// Sets the calling thread's budget (n >= 1) apart from its OpenMP setting, which the caller may keep lower
// (the BLAS library sizes buffers by it): a budget asked for while the process had fewer CPUs then holds
// when it gets more.
void set_max_threads(int n) noexcept;

// Threads for `work` units at `grain` units per thread: at most max_threads(), 1 when under two grains.
int threads_for(std::uint64_t work, std::uint64_t grain) noexcept;

// Items per chunk for a pass over `items` items with `threads` threads: about kChunksPerThread chunks per
// thread, at least `min_chunk` items.
std::uint64_t chunk_for(std::uint64_t items, int threads, std::uint64_t min_chunk) noexcept;

// Gives the calling thread, once, what the C library and the OpenMP runtime would otherwise allocate at its
// first use of them: its blocks of every loaded module's thread-local storage and its own OpenMP settings.
// Both end the process when the heap cannot give that memory, so it is taken here, behind a trial
// allocation of the same sizes: false when the heap has no room for it (nothing is taken then, and a later
// call tries again). Pool workers are made ready this way before they take work.
bool prepare_thread() noexcept;

// Runs the enclosed code as a pool worker does: loops of the pool and BLAS calls on the calling thread
// alone (its OpenMP setting is 1 until the section ends). Chunks of a job run inside one. Throws
// std::bad_alloc when the thread cannot be prepared (prepare_thread).
class SerialSection {
public:
    SerialSection();
    ~SerialSection();
    SerialSection(const SerialSection&) = delete;
    SerialSection& operator=(const SerialSection&) = delete;

private:
    int saved_;
};

// fn(ctx, chunk, slot): slot is 0 on the caller and distinct per thread of one job, always < threads.
using ChunkFn = void (*)(void* ctx, std::uint64_t chunk, int slot);

// Calls fn for every chunk of [0, nchunks) on the caller and up to threads - 1 pool threads. An exception
// thrown by fn stops the hand-out of further chunks and is rethrown on the caller once claimed chunks ended.
void run_chunks(std::uint64_t nchunks, int threads, ChunkFn fn, void* ctx);

// body(begin, end, slot) over [0, n) items in chunks of `chunk` items, with `threads` threads at most.
template <class Body>
void parallel_slots(std::uint64_t n, std::uint64_t chunk, int threads, Body&& body) {
    if (n == 0) return;
    if (chunk == 0) chunk = 1;
    const std::uint64_t nchunks = (n + chunk - 1) / chunk;
    if (threads < 2 || nchunks < 2) {
        body(std::uint64_t{0}, n, 0);
        return;
    }
    struct Ctx {
        std::remove_reference_t<Body>* body;
        std::uint64_t n, chunk;
    } ctx{&body, n, chunk};
    run_chunks(
        nchunks, threads,
        [](void* p, std::uint64_t c, int slot) {
            auto* x = static_cast<Ctx*>(p);
            const std::uint64_t b = c * x->chunk;
            const std::uint64_t e = b + x->chunk < x->n ? b + x->chunk : x->n;
            (*x->body)(b, e, slot);
        },
        &ctx);
}

// body(begin, end) over [0, n) items in chunks of `chunk` items, with `threads` threads at most.
template <class Body>
void parallel_ranges(std::uint64_t n, std::uint64_t chunk, int threads, Body&& body) {
    parallel_slots(n, chunk, threads, [&body](std::uint64_t b, std::uint64_t e, int) { body(b, e); });
}

}  // namespace workpool
