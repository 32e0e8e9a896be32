/*
 * Calls a registered check from long work at a limited rate: WorkPoll counts work before it turns
 * to a clock, and InterruptPoll skips the check until its interval has passed.
 */
#include "lattira/interrupt.hpp"

#include <atomic>

namespace lattira {

namespace {
std::atomic<InterruptCheck> g_check{nullptr};
}  // namespace

void set_interrupt_check(InterruptCheck check) noexcept { g_check.store(check); }

void InterruptPoll::operator()() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + kInterval;
    if (const InterruptCheck check = g_check.load()) check();
}

void WorkPoll::poll() {
    next_ = done_ + kStride;
    if (clock_)
        (*clock_)();
    else
        clock_.emplace();  // the interval starts when the budget is spent
}

}  // namespace lattira
