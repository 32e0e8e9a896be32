#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

#include "../src/heap_trim.h"

using namespace tarvel::detail::heap;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Feeds the rule ticks of 250 ms in which the process used `cpu` and was preempted `preempted` times, with
// resident memory never trimmed before, and says whether any tick within two seconds asked for a trim.
bool trims_within_two_seconds(Clock::duration cpu, long preempted) {
    WhenToTrim rule;
    Clock::time_point now{};
    Usage used;
    rule.due(now, used, 100 * kMiB, 1s);
    for (int tick = 0; tick < 8; ++tick) {
        now += 250ms;
        used.cpu += cpu;
        used.preempted += preempted;
        if (rule.due(now, used, 100 * kMiB, 1s)) return true;
    }
    return false;
}

}  // namespace

TEST(HeapTrim, OnlyAProcessThatWantsNoCpuIsQuiet) {
    struct Case {
        const char* what;
        Clock::duration cpu;
        long preempted;
        bool trims;
    } const cases[] = {
        {"asleep", 1ms, 0, true},
        {"a wake-up preempted now and then", 5ms, 1, true},
        {"computing", 250ms, 0, false},
        {"computing on a crowded CPU: little CPU, preempted at every slice", 20ms, 40, false},
    };
    for (const Case& c : cases) EXPECT_EQ(trims_within_two_seconds(c.cpu, c.preempted), c.trims) << c.what;
}

TEST(HeapTrim, OnceAQuietSpellAndOnlyAfterGrowth) {
    WhenToTrim rule;
    Clock::time_point now{};
    Usage used;
    rule.due(now, used, 100 * kMiB, 1s);
    int trims = 0;
    for (int tick = 0; tick < 20; ++tick) {
        now += 250ms;
        if (rule.due(now, used, 100 * kMiB, 1s)) {
            ++trims;
            rule.trimmed(100 * kMiB);
        }
    }
    EXPECT_EQ(trims, 1);  // the memory did not grow after the trim
}
