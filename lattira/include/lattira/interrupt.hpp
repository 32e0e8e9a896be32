#pragma once
// Long loops (sampling) poll an interrupt check that the embedding program installs; the check may throw to
// stop the loop. The library itself installs none.
#include <chrono>

namespace lattira {

using InterruptCheck = void (*)();
void set_interrupt_check(InterruptCheck check) noexcept;

// Calls the installed check at most once per interval of calls to operator().
class InterruptPoll {
public:
    void operator()();

private:
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + kInterval;
    static constexpr std::chrono::milliseconds kInterval{20};
};

}  // namespace lattira
