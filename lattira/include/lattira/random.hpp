#pragma once
// The SDK's own randomness: a mutex-protected master generator hands one 64-bit seed to every call.
#include <cstdint>
#include <random>

namespace lattira {

void set_seed(std::uint64_t seed);
void seed_from_os();
std::uint64_t next_seed();

// Local generator of one call; uniform doubles from the 53 high bits, no std:: distribution.
class LocalRng {
public:
    explicit LocalRng(std::uint64_t seed) : gen_(seed) {}
    double uniform() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }

private:
    std::mt19937_64 gen_;
};

}  // namespace lattira
