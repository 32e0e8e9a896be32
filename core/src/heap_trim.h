#pragma once
// The C library's heap, which serves tensors under the cached size and the process's other small allocations.
// Freed memory stays resident there: only the top of the heap goes back by itself, and a single live allocation
// above a loop's freed tensors keeps them all. The block cache's trimming thread gives the heap's free pages
// back once the process has fallen quiet after work, as it gives back blocks that wait unused.
#include <chrono>

namespace tarvel::detail::heap {

using Clock = std::chrono::steady_clock;

// Gives the free pages of every arena of the heap back to the kernel. It walks the free memory of each arena
// under that arena's lock (some 14 ms for 90 MiB freed by small tensors, well under 1 ms when little is left to
// give), so it is called only by the trimming thread while the process is quiet, or when asked for.
void give_back_free() noexcept;

// CPU time used by every thread of the process so far.
Clock::duration process_cpu_time() noexcept;

// Tells the trimming thread, one tick at a time, when to give the heap's free memory back: once the process has
// used no more than an eighth of a CPU for `quiet_for` after it did some work since the last time. A loop that
// runs (a CPU busy, however its steps allocate) never has its heap trimmed under it, where the memory given back
// would be faulted in again at once; the process CPU time is read without any lock of the heap's.
class QuietAfterWork {
public:
    bool due(Clock::time_point now, Clock::duration cpu, Clock::duration quiet_for) noexcept;
    // The CPU time after a trim: the trim's own work is not work to trim after.
    void trimmed(Clock::duration cpu) noexcept { cpu_at_trim_ = cpu; }

private:
    static constexpr int kQuietShare = 8;  // a quiet tick uses at most 1/kQuietShare of its time on a CPU
    // CPU time since the last trim that makes trimming worth its walk of the heap: less than any loop of
    // tensors that frees memory worth giving back, more than the ticks of a process that waits.
    static constexpr Clock::duration kWork = std::chrono::milliseconds(50);

    bool started_ = false;
    Clock::time_point last_tick_{}, quiet_since_{};
    Clock::duration last_cpu_{}, cpu_at_trim_{};
};

}  // namespace tarvel::detail::heap
