#pragma once
// The freed large blocks that wait to be used again, by size (to answer a request) and by address (to join
// neighbours). A block cut for a smaller request leaves its rest here, and is whole again once its parts are
// back: a pass whose results shrink and grow again (inference, layer after layer) finds its blocks as it left
// them, instead of giving the rest of each cut block to the kernel and faulting it in again when a larger
// result comes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

namespace tarvel::detail {

using Clock = std::chrono::steady_clock;

// When a block came back: the count of requests for large blocks then, and the time.
struct Stamp {
    std::uint64_t request = 0;
    Clock::time_point time{};
};

struct FreeBlock {
    char* start = nullptr;
    std::size_t size = 0;
    Stamp freed;
};

// Blocks taken out of the cache to give back to the kernel, a batch at a time. It lives on the stack: giving
// memory back never needs the heap, which may be used up (and a thread's first exception needs memory too).
struct FreeBatch {
    static constexpr std::size_t kMost = 64;
    FreeBlock blocks[kMost];
    std::size_t count = 0;

    bool full() const noexcept { return count == kMost; }
    bool push(const FreeBlock& b) noexcept {
        if (full()) return false;
        blocks[count++] = b;
        return true;
    }
};

class FreeBlocks {
public:
    // A layer's results shrink and grow by factors of a few (pooling, channels); a batch that became many times
    // smaller leaves rests that large.
    static constexpr std::size_t kMostRest = 8;

    // Joined blocks of at most `whole_up_to` bytes age as a whole: they carry the stamp of the part that came
    // back last, so a small block cut from a larger mapping keeps the mapping while it is used.
    explicit FreeBlocks(std::size_t whole_up_to = 0) noexcept : whole_up_to_(whole_up_to) {}

    bool empty() const noexcept { return by_address_.empty(); }
    std::size_t bytes() const noexcept { return bytes_; }
    std::size_t count() const noexcept { return by_address_.size(); }

    // Keeps a block that came back, joined with the free blocks right before and after it. A joined block
    // carries the stamp of its largest part (the older one of equal parts): memory that only served as the
    // rest of a cut block keeps its age, so work that shrank lets it go, while a block whose parts all came
    // back from use is as new as they are (one of at most `whole_up_to` bytes is as new as `freed`). False when
    // there is no room for the entry (the block is not kept).
    bool add(char* start, std::size_t size, Stamp freed) noexcept;

    // The block for a request of `size`: the most recently freed block of that size; else the smallest larger
    // block, cut to `size`; else the largest smaller one, whole, for the caller to grow. `same` tells whether
    // it was of the size asked. The rest of a cut block stays here, with its stamp, unless it is more than
    // kMostRest times the request: memory that much smaller work would not fill, which goes to `dropped` for
    // the caller to give back (`dropped.size` is 0 otherwise). False when no block waits. A small request gives
    // `cut_up_to`: it takes no smaller block, and a larger one only of at most `cut_up_to` bytes (whose rest
    // always stays), leaving larger blocks to the requests they fit: a small block cut from one of them would
    // keep the whole block, or age with its rest and go back with it.
    bool take(std::size_t size, FreeBlock& out, bool& same, FreeBlock& dropped, std::size_t cut_up_to = 0) noexcept;

    // Moves the blocks for which `expired(block)` holds to `out`; stops early when `out` is full.
    template <class Expired>
    void take_expired(Expired expired, FreeBatch& out) noexcept;

    // In a forked child: calls `drop(block)` for every block and forgets them all without calling the allocator
    // (whose state another thread of the parent may have left half changed); the entries' memory is kept, unused.
    template <class Drop>
    void abandon(Drop drop) noexcept;

private:
    struct Entry {
        std::size_t size;
        Stamp freed;
    };
    using BySize = std::multimap<std::size_t, char*>;  // blocks of one size in the order they came back

    BySize::iterator find_by_size(std::size_t size, char* start) noexcept;
    void erase(std::map<char*, Entry>::iterator at) noexcept;
    void abandon_entries() noexcept;

    std::map<char*, Entry> by_address_;
    BySize by_size_;
    std::size_t bytes_ = 0;
    std::size_t whole_up_to_;
};

template <class Expired>
void FreeBlocks::take_expired(Expired expired, FreeBatch& out) noexcept {
    for (auto at = by_address_.begin(); at != by_address_.end();) {
        const FreeBlock block{at->first, at->second.size, at->second.freed};
        if (!expired(block)) {
            ++at;
            continue;
        }
        if (!out.push(block)) return;  // the next look takes the rest
        const auto next = std::next(at);
        erase(at);
        at = next;
    }
}

template <class Drop>
void FreeBlocks::abandon(Drop drop) noexcept {
    for (const auto& [start, entry] : by_address_) drop(FreeBlock{start, entry.size, entry.freed});
    abandon_entries();
}

}  // namespace tarvel::detail
