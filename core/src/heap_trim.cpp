#include "heap_trim.h"

#include <time.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvel::detail::heap {

void give_back_free() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

Clock::duration process_cpu_time() noexcept {
    timespec t{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                       std::chrono::nanoseconds(t.tv_nsec));
}

bool QuietAfterWork::due(Clock::time_point now, Clock::duration cpu, Clock::duration quiet_for) noexcept {
    if (!started_) {  // the first tick: what the process did before counts as work
        started_ = true;
        last_tick_ = quiet_since_ = now;
        last_cpu_ = cpu;
        return false;
    }
    if ((cpu - last_cpu_) * kQuietShare > now - last_tick_) quiet_since_ = now;
    last_tick_ = now;
    last_cpu_ = cpu;
    return now - quiet_since_ >= quiet_for && cpu - cpu_at_trim_ >= kWork;
}

}  // namespace tarvel::detail::heap
