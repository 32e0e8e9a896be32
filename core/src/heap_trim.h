#pragma once
// The C library's heap, which serves tensors under the cached size and the process's other small allocations.
// Freed memory stays resident there: only the top of the heap goes back by itself, and a single live allocation
// above a loop's freed tensors keeps them all. The block cache's trimming thread gives the heap's free pages
// back once the process has fallen quiet after its memory grew, as it gives back blocks that wait unused.
#include <chrono>
#include <cstddef>

namespace tarvel::detail::heap {

using Clock = std::chrono::steady_clock;

// Gives the free pages of every arena of the heap back to the kernel. It walks the free memory of each arena
// under that arena's lock: some 14 ms for 90 MiB that small tensors freed, 150 ms for 512 MiB freed between
// live blocks (and 28 ms again there with nothing left to give), so it is called only by the trimming thread
// while the process is quiet, or when asked for.
void give_back_free() noexcept;

// What every thread of the process has used so far: CPU time, and the times the kernel took a CPU from one of
// them while it would have run on (involuntary context switches).
struct Usage {
    Clock::duration cpu{};
    long preempted = 0;
};
Usage process_usage() noexcept;
// Resident memory of the process in bytes, read without the heap (0 when unknown).
std::size_t resident_bytes() noexcept;

// Tells the trimming thread, one tick at a time, when to give the heap's free memory back: once the process has
// used at most an eighth of a CPU for `quiet_for` without being kept from running (a process that computes on a
// crowded machine gets little CPU too, but is preempted over and over), and its resident memory has grown by kGrowth since the last
// trim (or its lowest since then), at most once in a quiet spell. A loop that runs never has its heap trimmed
// under it, where the memory given back would be faulted in again at once, and a quiet process whose memory does
// not grow is not walked again.
class WhenToTrim {
public:
    bool due(Clock::time_point now, const Usage& used, std::size_t resident, Clock::duration quiet_for) noexcept;
    void trimmed(std::size_t resident) noexcept {
        floor_ = resident;
        trimmed_in_spell_ = true;
    }

private:
    static constexpr int kQuietShare = 8;  // a quiet tick uses at most 1/kQuietShare of its time on a CPU
    static constexpr long kQuietPreemptions = 2;  // and is preempted at most this often (a wake-up unlucky once)
    static constexpr std::size_t kGrowth = std::size_t{8} << 20;

    bool started_ = false;
    Clock::time_point last_tick_{}, quiet_since_{};
    Usage last_{};
    std::size_t floor_ = 0;  // resident memory after the last trim, or the lowest since; 0 before the first
    bool trimmed_in_spell_ = false;
};

}  // namespace tarvel::detail::heap
