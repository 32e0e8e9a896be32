#pragma once
// Element storage: a std::vector<double> whose allocator aligns to 64 bytes and skips the
// value-initialisation of new elements, so a kernel that writes every element pays for one pass only.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace tarvel {

namespace detail {
// Blocks from kCachedBlock bytes come from the core's own cache of freed blocks: re-obtaining a freed block
// costs no page faults, which otherwise dominate elementwise work on such tensors. The C library's heap would
// give blocks of this size back to the kernel at a free and fault them in again at the next call, or not,
// depending on what the process did before.
inline constexpr std::size_t kCachedBlock = std::size_t{1} << 16;
void* large_allocate(std::size_t bytes);
void large_deallocate(void* p, std::size_t bytes) noexcept;
// Whether the last cached block this thread was given came fresh from the kernel, and so holds zeros.
bool last_large_block_was_fresh() noexcept;
// Gives every cached block back to the kernel, and the free memory of the C library's heap (smaller tensors');
// returns the bytes of the blocks given back. Blocks that wait unused for about a second go back by themselves,
// and the heap's free memory once the process has been quiet that long.
std::size_t release_cached_blocks() noexcept;
struct BlockStats {
    std::size_t live_bytes;      // held by tensors
    std::size_t peak_live_bytes; // the most held by tensors at once so far
    std::size_t cached_bytes;    // freed, waiting to be used again
    std::uint64_t fresh_blocks;  // blocks the kernel was asked for so far
    std::uint64_t horizon;       // requests a freed block waits before it goes back
    std::uint64_t idle_limit_ns; // time a freed block waits unused before it goes back
};
BlockStats large_block_stats();
}  // namespace detail

template <class T>
struct AlignedDefaultInitAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};

    AlignedDefaultInitAllocator() noexcept = default;
    template <class U>
    AlignedDefaultInitAllocator(const AlignedDefaultInitAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= detail::kCachedBlock) return static_cast<T*>(detail::large_allocate(bytes));
        return static_cast<T*>(::operator new(bytes, alignment));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= detail::kCachedBlock)
            detail::large_deallocate(p, bytes);
        else
            ::operator delete(p, alignment);
    }

    // Default-initialise (leave doubles unset) unless a value is given.
    template <class U>
    void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) { ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...); }

    template <class U>
    bool operator==(const AlignedDefaultInitAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const AlignedDefaultInitAllocator<U>&) const noexcept { return false; }
};

using Buffer = std::vector<double, AlignedDefaultInitAllocator<double>>;

}  // namespace tarvel
