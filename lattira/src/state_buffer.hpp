#pragma once
// Internal to the library: amplitude storage for runs and batch workspaces.
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "lattira/memory.hpp"
#include "lattira/parallel.hpp"
#include "lattira/types.hpp"

namespace lattira {

namespace sim {

// Amplitude storage of one run. Large registers get 2 MiB-aligned memory with transparent huge pages
// (a 24-qubit state in 4 KiB pages spends far more on page faults and TLB misses than on the gates), zeroed
// by as many threads as their size allows.
class StateBuffer {
public:
    StateBuffer() = default;
    explicit StateBuffer(std::size_t n) {
        allocate(n);
        zero();
    }
    // A moved-from buffer is empty (size 0, no storage), whatever it held: a run that takes a machine's spare
    // buffer and never gives it back leaves one that the next run sees as absent, never one that claims a size
    // without the memory behind it.
    StateBuffer(StateBuffer&& other) noexcept : p_(std::move(other.p_)), n_(std::exchange(other.n_, 0)) {}
    StateBuffer& operator=(StateBuffer&& other) noexcept {
        if (this != &other) {
            p_ = std::move(other.p_);
            n_ = std::exchange(other.n_, 0);
        }
        return *this;
    }
    StateBuffer(const StateBuffer&) = delete;
    StateBuffer& operator=(const StateBuffer&) = delete;
    // The storage alone, its pages left for the first writer to touch: for buffers written before they are
    // read (batch workspaces, each filled by the thread that uses it).
    static StateBuffer unset(std::size_t n) {
        StateBuffer b;
        b.allocate(n);
        return b;
    }
    // Every amplitude 0, by as many threads as the size allows.
    void zero() {
        cplx* const p = p_.get();
        if (n_ < 2 * kGrain) {  // one thread's share: no pass through the pool
            for (std::size_t i = 0; i < n_; ++i) new (p + i) cplx(0.0, 0.0);
            return;
        }
        const int threads = threads_for(n_);
        parallel_ranges(n_, chunk_for(n_, threads), threads, [p](std::uint64_t b, std::uint64_t e) {
            for (std::uint64_t i = b; i < e; ++i) new (p + i) cplx(0.0, 0.0);
        });
    }
    cplx* data() { return p_.get(); }
    const cplx* data() const { return p_.get(); }
    std::size_t size() const { return n_; }
    cplx& operator[](std::size_t i) { return p_.get()[i]; }
    const cplx& operator[](std::size_t i) const { return p_.get()[i]; }
    std::vector<cplx> to_vector() const { return std::vector<cplx>(data(), data() + n_); }

private:
    struct Free {
        void operator()(cplx* p) const { std::free(p); }
    };
    void allocate(std::size_t n) {
        constexpr std::size_t kHuge = std::size_t{2} << 20;
        const std::size_t bytes = n * sizeof(cplx);
        const bool big = bytes >= kHuge;
        const std::size_t align = big ? kHuge : 64;
        const std::size_t rounded = (bytes + align - 1) / align * align;
        auto what = [n] { return "a state of 2^" + std::to_string(__builtin_ctzll(n)) + " amplitudes"; };
        if (rounded >= kMemoryCheckFrom) require_memory(rounded, what());
        n_ = 0;  // no size without storage, also when the allocation below fails
        p_.reset(static_cast<cplx*>(std::aligned_alloc(align, rounded)));
        if (!p_) throw OutOfMemory(what() + " (" + format_bytes(rounded) + ") could not be allocated");
        n_ = n;
#if defined(MADV_HUGEPAGE)
        if (big) madvise(p_.get(), rounded, MADV_HUGEPAGE);  // advisory only: failure just keeps small pages
#endif
    }

    std::unique_ptr<cplx, Free> p_;
    std::size_t n_ = 0;
};

}  // namespace sim

}  // namespace lattira
