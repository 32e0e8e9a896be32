#pragma once
// Long loops (sampling, runs, batches) poll an interrupt check that the embedding program installs; the check
// may throw to stop the loop. The library itself installs none.
#include <chrono>
#include <cstdint>
#include <optional>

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

// An InterruptPoll for loops of uneven steps, told the work of each step (amplitudes touched): it starts
// once the work passes a budget of some milliseconds and then looks at the clock at most once per stride of
// work, so a short run never reads the clock and a long one polls about every interval.
class WorkPoll {
public:
    static constexpr std::uint64_t kBudget = std::uint64_t{1} << 22;
    static constexpr std::uint64_t kStride = std::uint64_t{1} << 16;

    void operator()(std::uint64_t work) {
        done_ += work;
        if (done_ >= next_) poll();
    }

private:
    void poll();
    std::uint64_t done_ = 0, next_ = kBudget;
    std::optional<InterruptPoll> clock_;
};

}  // namespace lattira
