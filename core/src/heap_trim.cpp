#include "heap_trim.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvel::detail::heap {

void give_back_free() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

Usage process_usage() noexcept {
    rusage r{};
    if (getrusage(RUSAGE_SELF, &r) != 0) return {};
    const auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return {std::chrono::duration_cast<Clock::duration>(of(r.ru_utime) + of(r.ru_stime)), r.ru_nivcsw};
}

std::size_t resident_bytes() noexcept {
    // "size resident shared ..." in pages; opened afresh each time, so that a forked child reads its own
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char* at = text;
    while (*at && *at != ' ') ++at;  // past the size
    std::size_t pages = 0;
    for (++at; *at >= '0' && *at <= '9'; ++at) pages = pages * 10 + static_cast<std::size_t>(*at - '0');
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

bool WhenToTrim::due(Clock::time_point now, const Usage& used, std::size_t resident,
                     Clock::duration quiet_for) noexcept {
    if (!started_) {  // the heap's past is unknown: the first quiet spell is worth a trim
        started_ = true;
        last_tick_ = quiet_since_ = now;
        last_ = used;
        return false;
    }
    if ((used.cpu - last_.cpu) * kQuietShare > now - last_tick_ || used.preempted - last_.preempted > kQuietPreemptions) {
        quiet_since_ = now;
        trimmed_in_spell_ = false;
    }
    last_tick_ = now;
    last_ = used;
    floor_ = std::min(floor_, resident);
    // unknown resident memory: every quiet spell counts as grown
    const bool grown = resident == 0 || resident >= floor_ + kGrowth;
    return grown && !trimmed_in_spell_ && now - quiet_since_ >= quiet_for;
}

}  // namespace tarvel::detail::heap
