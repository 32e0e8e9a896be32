#pragma once
// The simulator's parallel policy, in one place.
//
// Each operation decides from the amplitudes it touches: one thread per kGrain of them, at most the
// OpenMP thread setting (OMP_NUM_THREADS), and none besides the caller for a single chunk of work. Work is
// handed out in chunks that threads claim one by one; the caller takes chunks too and waits only for chunks
// another thread has claimed, never for a thread to show up. A pool thread that the OS has descheduled on a
// busy machine therefore costs nothing: it finds no chunk left when it runs. In a child made by fork() every
// operation runs on the calling thread.
#include <cstdint>
#include <type_traits>

namespace lattira {

// Amplitudes per thread: an operation touching fewer than two of these runs on the calling thread. A gate on
// 2^16 amplitudes takes some 30 us on one core; split in two it gains less than a helper costs once the
// machine is busy, so threads start from 2^17.
inline constexpr std::uint64_t kGrain = std::uint64_t{1} << 16;

// Amplitudes per piece of work that a thread claims: much smaller than a thread's share, so threads that run
// take over the share of one that the OS keeps waiting. Sums are added per piece in a fixed order.
inline constexpr std::uint64_t kChunk = std::uint64_t{1} << 13;

// Items per piece of a pass over `items` items: at least kChunk, about eight pieces per thread.
inline std::uint64_t chunk_for(std::uint64_t items, int threads) {
    const std::uint64_t share = items / (8 * static_cast<std::uint64_t>(threads < 1 ? 1 : threads));
    return share > kChunk ? share : kChunk;
}

// True in a child process made by fork().
bool forked_child() noexcept;

// The thread budget: the OpenMP setting of the calling thread, 1 in a forked child.
int max_threads() noexcept;

// Threads for an operation that touches `amplitudes` amplitudes.
int threads_for(std::uint64_t amplitudes) noexcept;

// Calls fn(ctx, c) for every chunk c in [0, nchunks) on the caller and up to threads - 1 pool threads.
// fn must not throw. Runs on the caller alone when threads < 2, nchunks < 2, after fork, or while another
// caller holds the pool.
void run_chunks(std::uint64_t nchunks, int threads, void (*fn)(void*, std::uint64_t), void* ctx);

// body(begin, end) over [0, n) items in chunks of `chunk` items, with `threads` threads at most.
template <class Body>
void parallel_ranges(std::uint64_t n, std::uint64_t chunk, int threads, Body&& body) {
    if (n == 0) return;
    if (chunk == 0) chunk = 1;
    const std::uint64_t nchunks = (n + chunk - 1) / chunk;
    if (threads < 2 || nchunks < 2) {
        body(std::uint64_t{0}, n);
        return;
    }
    struct Ctx {
        std::remove_reference_t<Body>* body;
        std::uint64_t n, chunk;
    } ctx{&body, n, chunk};
    run_chunks(nchunks, threads, [](void* p, std::uint64_t c) {
        auto* x = static_cast<Ctx*>(p);
        const std::uint64_t b = c * x->chunk;
        const std::uint64_t e = b + x->chunk < x->n ? b + x->chunk : x->n;
        (*x->body)(b, e);
    }, &ctx);
}

}  // namespace lattira
