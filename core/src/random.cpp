/*
 * Fills tensors with random numbers drawn from one process-wide 64-bit Mersenne Twister. The
 * public fill functions hand a small drawing function to fill_with, which holds the generator's
 * mutex for the whole tensor, so one fill gets an unbroken run of draws. The spare normal deviate
 * belongs to the shared state as much as the engine does, so reseeding resets both under the same
 * lock.
 */
#include "tarvel/random.h"

#include <pthread.h>

#include <cmath>
#include <mutex>
#include <random>
#include <string>

#include "tarvel/errors.h"
#include "workpool/made_at_load.hpp"

namespace tarvel {

namespace {

struct Generator {
    std::mutex mutex;
    std::mt19937_64 engine;
    bool has_spare = false;
    double spare = 0.0;

    Generator() {
        std::random_device device;
        std::seed_seq seq{device(), device(), device(), device()};
        engine.seed(seq);
    }

    // Keeps the top 53 bits, as many as a double's significand holds, so the result is an exact
    // multiple of 2^-53 in [0, 1) and never rounds up to 1.
    double uniform() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

    double normal() {
        if (has_spare) {
            has_spare = false;
            return spare;
        }
        double u, v, s;
        // The polar method: points outside the unit circle are redrawn, and so is s == 0, because
        // the logarithm and division below need s > 0. For u = v = 0.5, s is 0.5 and f about
        // 1.665, giving two deviates of about 0.833.
        do {
            u = 2.0 * uniform() - 1.0;
            v = 2.0 * uniform() - 1.0;
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        const double f = std::sqrt(-2.0 * std::log(s) / s);
        spare = v * f;
        has_spare = true;
        return u * f;
    }
};

workpool::MadeAtLoad<Generator> g_generator;
// A fork while another thread fills a tensor would leave the lock held in the child forever: the fork waits
// for the fill instead.
const bool g_generator_made = [] {
    g_generator.make();
    pthread_atfork([] { g_generator.get().mutex.lock(); }, [] { g_generator.get().mutex.unlock(); },
                   [] { g_generator.get().mutex.unlock(); });
    return true;
}();

Generator& generator() { return g_generator.get(); }

template <class Draw>
void fill_with(Tensor& t, Draw draw) {
    Generator& g = generator();
    std::lock_guard<std::mutex> lock(g.mutex);
    double* d = t.data();
    for (std::int64_t i = 0; i < t.size(); ++i) d[i] = draw(g);
    t.bump_version();
}

}  // namespace

void manual_seed(std::uint64_t seed) {
    Generator& g = generator();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.engine.seed(seed);
    // A spare left from the old sequence would otherwise be the first normal returned after
    // reseeding.
    g.has_spare = false;
}

void fill_rand_uniform_withbound_(Tensor& t, double lo, double hi) {
    if (lo > hi)
        throw ValueError("fill_rand_uniform_withbound_: lower bound " + std::to_string(lo) + " is above upper bound " +
                         std::to_string(hi));
    const double span = hi - lo;
    fill_with(t, [&](Generator& g) { return lo + span * g.uniform(); });
}

void fill_rand_uniform_(Tensor& t, double v) {
    fill_with(t, [&](Generator& g) { return v * g.uniform(); });
}

void fill_rand_signed_uniform_(Tensor& t, double v) {
    fill_with(t, [&](Generator& g) { return v * (2.0 * g.uniform() - 1.0); });
}

void fill_rand_normal_(Tensor& t, double mean, double stddev) {
    if (stddev < 0 || std::isnan(stddev))
        throw ValueError("fill_rand_normal_: the deviation must be >= 0, got " + std::to_string(stddev));
    fill_with(t, [&](Generator& g) { return mean + stddev * g.normal(); });
}

void fill_rand_binary_(Tensor& t, double v) {
    // v is the chance of a 0: with v = 0.3 about 70% of the elements become 1.
    fill_with(t, [&](Generator& g) { return g.uniform() >= v ? 1.0 : 0.0; });
}

Tensor randu(const Shape& shape) {
    Tensor t = Tensor::uninitialized(shape);
    fill_rand_uniform_(t, 1.0);
    return t;
}

Tensor randn(const Shape& shape) {
    Tensor t = Tensor::uninitialized(shape);
    fill_rand_normal_(t, 0.0, 1.0);
    return t;
}

}  // namespace tarvel
