#include "tarvel/buffer.h"

#include <sys/mman.h>

#include <mutex>
#include <new>
#include <vector>

namespace tarvel::detail {

namespace {

constexpr std::align_val_t kAlign{64};
constexpr std::size_t kGranule = std::size_t{1} << 16;         // sizes are rounded up to 64 KiB
constexpr std::size_t kMaxCachedBytes = std::size_t{1} << 28;  // at most 256 MiB kept
constexpr std::size_t kMaxCachedBlocks = 16;

// Blocks from 4 MiB on are aligned to 2 MiB and offered to the kernel as huge pages: a fresh 32 MiB
// result then faults in 16 pages instead of 8192, which dominates its first write otherwise.
constexpr std::size_t kHugePage = std::size_t{1} << 21;
constexpr std::size_t kHugeFrom = std::size_t{1} << 22;
constexpr std::align_val_t kHugeAlign{kHugePage};

std::size_t rounded(std::size_t bytes) { return (bytes + kGranule - 1) / kGranule * kGranule; }

std::align_val_t alignment_for(std::size_t size) { return size >= kHugeFrom ? kHugeAlign : kAlign; }

void* fresh_block(std::size_t size) {
    void* p = ::operator new(size, alignment_for(size));
    if (size >= kHugeFrom) {
        ::madvise(p, size, MADV_HUGEPAGE);  // advice only: without huge pages the block works the same
    }
    return p;
}

struct Cache {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, void*>> blocks;  // oldest first
    std::size_t bytes = 0;
};

Cache& cache() {
    static Cache* c = new Cache;  // never destroyed: buffers may be freed during static destruction
    return *c;
}

}  // namespace

void* large_allocate(std::size_t bytes) {
    if (bytes > (static_cast<std::size_t>(-1) >> 1)) throw std::bad_alloc();
    const std::size_t size = rounded(bytes);
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> lock(c.mutex);
        for (std::size_t i = c.blocks.size(); i-- > 0;) {
            if (c.blocks[i].first == size) {
                void* p = c.blocks[i].second;
                c.blocks.erase(c.blocks.begin() + static_cast<std::ptrdiff_t>(i));
                c.bytes -= size;
                return p;
            }
        }
    }
    return fresh_block(size);
}

void large_deallocate(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    const std::size_t size = rounded(bytes);
    void* evicted[kMaxCachedBlocks + 1];
    std::size_t evicted_sizes[kMaxCachedBlocks + 1];
    std::size_t n_evicted = 0;
    bool kept = false;
    if (size <= kMaxCachedBytes / 2) {
        Cache& c = cache();
        std::lock_guard<std::mutex> lock(c.mutex);
        try {
            c.blocks.reserve(kMaxCachedBlocks + 1);
            c.blocks.emplace_back(size, p);
            c.bytes += size;
            kept = true;
        } catch (...) {
        }
        while (kept && (c.blocks.size() > kMaxCachedBlocks || c.bytes > kMaxCachedBytes)) {
            evicted[n_evicted] = c.blocks.front().second;
            evicted_sizes[n_evicted] = c.blocks.front().first;
            ++n_evicted;
            c.bytes -= c.blocks.front().first;
            c.blocks.erase(c.blocks.begin());
        }
    }
    if (!kept) ::operator delete(p, alignment_for(size));
    for (std::size_t i = 0; i < n_evicted; ++i) ::operator delete(evicted[i], alignment_for(evicted_sizes[i]));
}

void release_cached_blocks() noexcept {
    std::vector<std::pair<std::size_t, void*>> blocks;
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> lock(c.mutex);
        blocks.swap(c.blocks);
        c.bytes = 0;
    }
    for (auto& b : blocks) ::operator delete(b.second, alignment_for(b.first));
}

}  // namespace tarvel::detail
