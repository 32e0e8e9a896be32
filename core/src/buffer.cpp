#include "tarvel/buffer.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include "free_blocks.h"
#include "heap_trim.h"
#include "pages.h"
#include "workpool/made_at_load.hpp"

namespace tarvel::detail {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kGranule = std::size_t{1} << 16;    // sizes of large blocks are rounded up to 64 KiB
constexpr std::size_t kMaxCachedBlock = std::size_t{1} << 30;  // larger blocks go back at once
// Smaller blocks (medium ones, rounded up to pages: at most 1/16 more) are cut from mappings of this size, so
// that many of them live in few mappings; the part of a fresh mapping that no block uses yet waits in the
// cache, and costs address space only.
constexpr std::size_t kSlab = std::size_t{1} << 20;
// A freed block waits in the cache for a request; one that waited longer than the horizon (counted in
// requests for blocks) goes back to the kernel. The horizon is twice the longest wait of a block that
// was used again over the last two epochs (each half a horizon long): a training loop's blocks come back
// every step, so its steps keep them; when the work shrinks or stops asking for a size, its blocks leave
// within about two steps.
constexpr std::uint64_t kMinHorizon = 64;
// A block also goes back once it has waited unused longer than the idle limit, whether or not anything asks
// for blocks meanwhile, so memory held by work that stopped returns to the system within about a second. The
// limit is twice the longest wait, in time, of a block used again over the last two idle epochs, within
// [kMinIdle, kMaxIdle]: steps of a slow loop keep their blocks too. A thread of the cache's own looks every
// kIdleTick; once the process has been quiet for the idle limit after its memory grew, it also gives back the
// free memory of the C library's heap, where smaller tensors live.
constexpr Clock::duration kMinIdle = std::chrono::seconds(1);
constexpr Clock::duration kMaxIdle = std::chrono::seconds(10);
constexpr Clock::duration kIdleTick = std::chrono::milliseconds(250);
constexpr const char* kTrimmerName = "block-trimmer";

thread_local bool t_fresh = false;  // what the thread's last block from the cache was

std::size_t rounded(std::size_t bytes) {
    const std::size_t step = bytes < kSlab ? kPage : kGranule;
    return (bytes + step - 1) / step * step;
}

class BlockCache {
public:
    BlockCache() {
        // A fork while another thread holds the lock would leave it held in the child forever; one while another
        // thread unmaps blocks it took out of the cache would give the child blocks in no tensor and no cache,
        // resident for its life once the parent's copies are gone: a fork waits for those unmaps.
        pthread_atfork([] { instance().before_fork(); }, [] { instance().after_fork_in_parent(); },
                       [] { instance().after_fork_in_child(); });
        keep_trimming();  // from the start: work on small tensors alone never calls into the cache
    }

    static BlockCache& instance();

    void* take(std::size_t size) {
        std::unique_lock<std::mutex> lock(mutex_);
        Choice choice = choose(size);
        keep_trimming();
        release(lock, choice.expired);
        void* p = choice.block;
        if (p && choice.size != size) {  // a smaller block, to grow
            p = pages::grow(p, choice.size, size);
            if (!p) pages::unmap(choice.block, choice.size);  // could not grow it: start afresh
        }
        t_fresh = !p;
        if (!p) {
            try {
                p = map_fresh(size);
            } catch (const std::bad_alloc&) {
                lock.lock();
                live_bytes_ -= size;
                throw;
            }
        }
        return p;
    }

    void give(void* p, std::size_t size) noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        live_bytes_ -= size;
        FreeBatch gone;
        const FreeBlock block{static_cast<char*>(p), size, Stamp{requests_, Clock::now()}};
        if (size > kMaxCachedBlock || !free_.add(block.start, size, block.freed)) gone.push(block);
        keep_trimming();
        release(lock, gone);
    }

    std::size_t release_all() noexcept {
        std::size_t bytes = 0;
        for (bool more = true; more;) {
            FreeBatch all;
            std::unique_lock<std::mutex> lock(mutex_);
            free_.take_expired([](const FreeBlock&) { return true; }, all);
            for (std::size_t i = 0; i < all.count; ++i) bytes += all.blocks[i].size;
            more = all.full();
            release(lock, all);
        }
        return bytes;
    }

    BlockStats stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto idle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(idle_limit()).count();
        return BlockStats{live_bytes_, peak_live_bytes_, free_.bytes(), fresh_blocks_, horizon(),
                          static_cast<std::uint64_t>(idle_ns)};
    }

private:
    struct Choice {
        void* block = nullptr;
        std::size_t size = 0;
        FreeBatch expired;  // to unmap outside the lock
    };

    std::uint64_t horizon() const { return std::max(kMinHorizon, 2 * std::max(reach_now_, reach_before_)); }

    Clock::duration idle_limit() const {
        return std::clamp<Clock::duration>(2 * std::max(idle_reach_now_, idle_reach_before_), kMinIdle, kMaxIdle);
    }

    // Under the lock: a trimming thread runs for the life of the process. One that could not be made (no memory
    // for its stack) is tried again at the next call into the cache. It is made by pthread_create, which returns
    // its failure: an exception thrown would need memory itself.
    void keep_trimming() noexcept {
        if (trimming_) return;
        pthread_t trimmer;
        if (pthread_create(&trimmer, nullptr, &BlockCache::trimmer_main, this) != 0) return;
        // Named before the caller goes on, so that no look at the process's threads mistakes it for one of the
        // work pool's.
        pthread_setname_np(trimmer, kTrimmerName);
        pthread_detach(trimmer);
        trimming_ = true;
    }

    static void* trimmer_main(void* cache) noexcept {
        static_cast<BlockCache*>(cache)->trim_while_idle();
        return nullptr;
    }

    // The trimming thread: gives back the blocks that waited past the idle limit, and the heap's free memory
    // once the process has been quiet that long after its memory grew. The heap is trimmed outside the cache's
    // lock: the cache allocates its entries under it, so the arenas' locks come after it. It allocates nothing,
    // so that it works when the heap is used up.
    [[noreturn]] void trim_while_idle() noexcept {
        heap::WhenToTrim heap_trim;
        for (bool more = false;;) {
            if (!more) std::this_thread::sleep_for(kIdleTick);
            FreeBatch idle;
            std::unique_lock<std::mutex> lock(mutex_);
            const Clock::time_point now = Clock::now();
            if (!free_.empty()) collect_idle(now, idle);
            more = idle.full();
            const Clock::duration limit = idle_limit();
            release(lock, idle);
            if (more || !heap_trim.due(now, heap::process_usage(), heap::resident_bytes(), limit)) continue;
            heap::give_back_free();
            heap_trim.trimmed(heap::resident_bytes());
        }
    }

    // Under the lock: moves the blocks that waited past the idle limit to `out`.
    void collect_idle(Clock::time_point now, FreeBatch& out) noexcept {
        if (now - idle_epoch_start_ >= idle_limit() / 2) {
            idle_reach_before_ = idle_reach_now_;
            idle_reach_now_ = Clock::duration::zero();
            idle_epoch_start_ = now;
        }
        const Clock::duration limit = idle_limit();
        free_.take_expired([&](const FreeBlock& b) { return now - b.freed.time > limit; }, out);
        if (out.count == 0) return;
        IdleTrim trim{now, Clock::time_point{}, 0};
        for (std::size_t i = 0; i < out.count; ++i) {
            trim.newest_freed = std::max(trim.newest_freed, out.blocks[i].freed.time);
            trim.largest = std::max(trim.largest, out.blocks[i].size);
        }
        idle_trim_ = trim;
    }

    // Under the lock, for a fresh block of `size`: a block let go of for waiting too long, of a size that could
    // have served this one, shortly before, is a step that waited longer than the limit. Each such trim counts
    // once, and only a second one soon after the first raises the limit, to twice the wait the block would
    // have had: a loop whose steps take longer than the limit shows it step after step, while a pause in the
    // set-up of a loop of fast steps (its weights loaded, its data made) happens once and leaves the limit alone.
    void note_fresh_after_idle_trim(std::size_t size, Clock::time_point now) noexcept {
        if (!idle_trim_.largest || size > idle_trim_.largest || now - idle_trim_.at > idle_limit()) return;
        const Clock::duration wait = now - idle_trim_.newest_freed;
        idle_trim_ = IdleTrim{};
        if (late_step_at_ != Clock::time_point{} && now - late_step_at_ <= 3 * idle_limit())
            idle_reach_now_ = std::max(idle_reach_now_, wait);
        late_step_at_ = now;
    }

    // Under the lock: the cached block to use for `size` (the same size, most recently freed; else the
    // smallest larger one cut to size, its rest left in the cache; else, for a large block, the largest smaller
    // one, for the caller to grow), and the blocks whose wait ran out.
    Choice choose(std::size_t size) {
        Choice choice;
        live_bytes_ += size;
        peak_live_bytes_ = std::max(peak_live_bytes_, live_bytes_);
        ++requests_;
        if (requests_ - epoch_start_ >= horizon() / 2) {
            reach_before_ = reach_now_;
            reach_now_ = 0;
            epoch_start_ = requests_;
            collect_expired(choice.expired);
        }
        FreeBlock block, dropped;
        bool same = false;
        const bool found = free_.take(size, block, same, dropped, size < kSlab ? kSlab : 0);
        if (dropped.size && !choice.expired.push(dropped)) pages::unmap(dropped.start, dropped.size);
        if (!found) return choice;
        if (same) {
            reach_now_ = std::max(reach_now_, requests_ - block.freed.request);
            idle_reach_now_ = std::max(idle_reach_now_, Clock::now() - block.freed.time);
        }
        choice.block = block.start;
        choice.size = block.size;
        return choice;
    }

    void collect_expired(FreeBatch& out) noexcept {
        const std::uint64_t limit = horizon();
        free_.take_expired([&](const FreeBlock& b) { return requests_ - b.freed.request > limit; }, out);
        if (out.count) trimmed_at_ = requests_;
    }

    // A fresh block for `size`; a medium one is the start of a fresh slab, whose rest waits in the cache.
    void* map_fresh(std::size_t size) {
        const std::size_t mapped = std::max(size, kSlab);
        char* p = static_cast<char*>(pages::map(mapped));
        if (!p) {  // the kernel has no room: give back what waits here and try once more
            release_all();
            p = static_cast<char*>(pages::map(mapped));
            if (!p) throw std::bad_alloc();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (mapped > size && !free_.add(p + size, mapped - size, Stamp{requests_, Clock::now()}))
            pages::unmap(p + size, mapped - size);
        keep_trimming();
        ++fresh_blocks_;
        // A block was let go of too early if one has to be made soon after: wait longer from now on.
        if (trimmed_at_ && requests_ - trimmed_at_ <= horizon()) reach_now_ = std::max(reach_now_, horizon());
        note_fresh_after_idle_trim(size, Clock::now());
        return p;
    }

    // Gives the blocks taken out of the cache back to the kernel and lets the lock go. They are unmapped after
    // the lock is released, so that other threads need not wait for it, and counted as in transit until then:
    // a fork waits for them. While a fork waits, no transit starts: they are unmapped under the lock.
    void release(std::unique_lock<std::mutex>& lock, const FreeBatch& batch) noexcept {
        if (batch.count == 0 || forks_waiting_) {
            unmap(batch);
            lock.unlock();
            return;
        }
        ++in_transit_;
        lock.unlock();
        unmap(batch);
        lock.lock();
        --in_transit_;
        lock.unlock();
    }

    static void unmap(const FreeBatch& batch) noexcept {
        for (std::size_t i = 0; i < batch.count; ++i) pages::unmap(batch.blocks[i].start, batch.blocks[i].size);
    }

    void before_fork() noexcept {
        mutex_.lock();
        ++forks_waiting_;
        while (in_transit_) {  // the unmaps in transit are short, and need the lock only to say they are done
            mutex_.unlock();
            sched_yield();
            mutex_.lock();
        }
    }

    void after_fork_in_parent() noexcept {
        --forks_waiting_;
        mutex_.unlock();
    }

    // The child has one thread, and no trimming thread: its first call into the cache starts one. The blocks it
    // inherited from the cache are unmapped at once: the child never used them, and reusing one would copy
    // each of its pages anyway, while kept they would stay resident in the child once the parent lets go.
    void after_fork_in_child() noexcept {
        forks_waiting_ = 0;
        trimming_ = false;
        free_.abandon([](const FreeBlock& b) { pages::unmap(b.start, b.size); });
        mutex_.unlock();
    }

    std::mutex mutex_;
    FreeBlocks free_{kSlab};
    std::size_t live_bytes_ = 0;
    std::size_t peak_live_bytes_ = 0;
    std::uint64_t fresh_blocks_ = 0;
    std::uint64_t requests_ = 0;
    std::uint64_t epoch_start_ = 0;
    std::uint64_t reach_now_ = 0, reach_before_ = 0;  // longest wait of a reused block, this epoch and the last
    std::uint64_t trimmed_at_ = 0;
    // Longest time a reused block waited, this idle epoch and the last, and when this epoch began.
    Clock::duration idle_reach_now_{}, idle_reach_before_{};
    Clock::time_point idle_epoch_start_{};
    // The last batch of blocks that went back for waiting too long, until a fresh block counts it.
    struct IdleTrim {
        Clock::time_point at{}, newest_freed{};
        std::size_t largest = 0;  // 0: none
    } idle_trim_;
    Clock::time_point late_step_at_{};  // when a fresh block last followed such a batch
    bool trimming_ = false;  // the trimming thread is running
    int in_transit_ = 0;     // threads unmapping blocks they took out of the cache
    int forks_waiting_ = 0;  // forks waiting for those to finish
};

workpool::MadeAtLoad<BlockCache> g_cache;
const bool g_cache_made = g_cache.make();

BlockCache& BlockCache::instance() { return g_cache.get(); }

}  // namespace

void* large_allocate(std::size_t bytes) {
    if (bytes > (static_cast<std::size_t>(-1) >> 1)) throw std::bad_alloc();
    return BlockCache::instance().take(rounded(bytes));
}

void large_deallocate(void* p, std::size_t bytes) noexcept {
    if (p) BlockCache::instance().give(p, rounded(bytes));
}

std::size_t release_cached_blocks() noexcept {
    const std::size_t bytes = BlockCache::instance().release_all();
    heap::give_back_free();
    return bytes;
}

bool last_large_block_was_fresh() noexcept { return t_fresh; }

BlockStats large_block_stats() { return BlockCache::instance().stats(); }

}  // namespace tarvel::detail
