#pragma once
// Element storage: a std::vector<double> whose allocator aligns to 64 bytes and skips the
// value-initialisation of new elements, so a kernel that writes every element pays for one pass only.
#include <cstddef>
#include <new>
#include <vector>

namespace tarvel {

template <class T>
struct AlignedDefaultInitAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};

    AlignedDefaultInitAllocator() noexcept = default;
    template <class U>
    AlignedDefaultInitAllocator(const AlignedDefaultInitAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(::operator new(n * sizeof(T), alignment));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, alignment); }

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
