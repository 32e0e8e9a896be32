/*
 * Tests batch and layer normalisation with small inputs whose mean and variance can be worked out
 * by hand. In training, the batch operation normalises with statistics of the batch and moves the
 * caller's running mean and variance; in evaluation it reads those running tensors and leaves them
 * alone. Each forward also yields the saved statistics that backward needs, either in its result
 * or through accessors for the latest run. One test shares an operation and its running tensors
 * among threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "tarvel/errors.h"
#include "tarvel/norm.h"

using namespace tarvel;

TEST(BatchNorm, TrainingNormalisesAndUpdatesRunningStatistics) {
    BatchNormalization op(true, 0.1, 0.0);
    Tensor x({2, 1});
    x[0] = 1.0;
    x[1] = 3.0;  // mean 2, biased variance 1, unbiased 2
    const Tensor gamma({1}, 2.0), beta({1}, 0.5);
    Tensor rm({1}, 0.0), rv({1}, 1.0);
    // With epsilon 0 the outputs are 2 * (1 - 2) / 1 + 0.5 = -1.5 and 2.5. The output uses the
    // biased variance 1, but the running variance takes in the unbiased 2: 0.9 * 1 + 0.1 * 2 =
    // 1.1.
    const Tensor y = op.forward(gamma, beta, x, true, rm, rv);
    EXPECT_DOUBLE_EQ(y[0], -1.5);
    EXPECT_DOUBLE_EQ(y[1], 2.5);
    EXPECT_DOUBLE_EQ(rm[0], 0.2);
    EXPECT_DOUBLE_EQ(rv[0], 0.9 + 0.2);
    EXPECT_TRUE(op.saved_opa()->batch_statistics);
    EXPECT_DOUBLE_EQ((*op.saved_var())[0], 1.0);
    // Evaluation: running statistics used and kept.
    const Tensor ye = op.forward(gamma, beta, x, false, rm, rv);
    EXPECT_NEAR(ye[0], 2.0 * (1.0 - 0.2) / std::sqrt(1.1) + 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(rm[0], 0.2);
    EXPECT_FALSE(op.saved_opa()->batch_statistics);
}

TEST(BatchNorm, EachForwardHandsBackItsOwnStatistics) {
    BatchNormalization op(true, 0.1, 0.0);
    Tensor x({2, 1}), rm({1}, 0.0), rv({1}, 1.0);
    x[0] = 1.0;
    x[1] = 3.0;
    const Tensor ones({1}, 1.0), zeros({1}, 0.0);
    const BatchNormResult first = op.forward_saved(ones, zeros, x, true, rm, rv);
    const BatchNormResult second = op.forward_saved(ones, zeros, Tensor({3, 1}, 5.0), true, rm, rv);
    // Read after the second run, so a record shared between runs would show the mean 5 here
    // instead of 2.
    EXPECT_DOUBLE_EQ(first.saved_opa->mean[0], 2.0);
    EXPECT_DOUBLE_EQ((*first.saved_var)[0], 1.0);
    EXPECT_DOUBLE_EQ(second.saved_opa->mean[0], 5.0);
    EXPECT_EQ(op.saved_opa(), second.saved_opa);  // the latest, for the accessor
    EXPECT_DOUBLE_EQ(first.y[1], 1.0);
}

TEST(BatchNorm, ForwardsFromThreadsLoseNoRunningUpdate) {
    // Every forward sees the same batch, so the running statistics after n updates are the same in any order.
    const std::int64_t channels = 256, per_thread = 200, threads = 4;
    Tensor x({2, channels});
    // Channel c holds c and c + 2, so its mean is c + 1 and differs from channel to channel, while
    // the biased variance is 1 in each.
    for (std::int64_t c = 0; c < channels; ++c) {
        x[c] = static_cast<double>(c);
        x[channels + c] = static_cast<double>(c) + 2.0;
    }
    const Tensor gamma({channels}, 1.0), beta({channels}, 0.0);
    BatchNormalization shared(true, 0.001, 1e-5), alone(true, 0.001, 1e-5);  // far from converged
    Tensor rm({channels}, 0.0), rv({channels}, 1.0), rm_alone({channels}, 0.0), rv_alone({channels}, 1.0);
    // The sequential run makes the same 800 updates as the four threads together. By then the
    // running mean has covered 1 - 0.999^800, about 55 %, of its way, so a single lost update
    // would still show.
    for (std::int64_t i = 0; i < per_thread * threads; ++i) alone.forward(gamma, beta, x, true, rm_alone, rv_alone);
    std::vector<std::thread> pool;
    for (std::int64_t t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::int64_t i = 0; i < per_thread; ++i) shared.forward(gamma, beta, x, true, rm, rv);
        });
    for (auto& t : pool) t.join();
    for (std::int64_t c = 0; c < channels; ++c) {
        EXPECT_DOUBLE_EQ(rm[c], rm_alone[c]);
        EXPECT_DOUBLE_EQ(rv[c], rv_alone[c]);
    }
    EXPECT_EQ(rm.version(), rm_alone.version());
}

TEST(BatchNorm, Misuse) {
    EXPECT_THROW(BatchNormalization(true, -0.1, 1e-5), ValueError);
    EXPECT_THROW(BatchNormalization(true, 0.1, -1.0), ValueError);
    BatchNormalization op(true, 0.1, 1e-5);
    EXPECT_THROW(op.saved_var(), StateError);
    const Tensor x({2, 3}), c({3});
    Tensor rm({3}), rv({3}), bad({2});
    EXPECT_THROW(op.forward(c, c, x, true, rm, bad), ValueError);
    EXPECT_THROW(op.forward(c, c, Tensor({3}), true, rm, rv), ValueError);
    // One tensor cannot serve as both running mean and running variance, since each update would
    // overwrite the other.
    EXPECT_THROW(op.forward(c, c, x, true, rm, rm), ValueError);
    EXPECT_THROW(op.forward(c, c, Tensor({0, 3}), true, rm, rv), ValueError);
    // A valid forward has to come first, because the backward calls below read its saved
    // statistics.
    op.forward(c, c, x, true, rm, rv);
    EXPECT_THROW(op.backward(c, c, x, Tensor({3, 2}), *op.saved_opa(), *op.saved_var(), 0), ValueError);
    EXPECT_THROW(op.backward(c, c, x, x, *op.saved_opa(), *op.saved_var(), 3), ValueError);
}

TEST(LayerNorm, BlockFromGammaAndValues) {
    const LayerNormalization op(true, 0.0);
    Tensor x({2, 2});
    x[0] = 1.0;
    x[1] = 3.0;
    x[2] = -1.0;
    x[3] = 5.0;
    const Tensor gamma({2}, 1.0), beta({2}, 0.0);
    // Each row is normalised by itself: (1, 3) has mean 2 and deviation 1, (-1, 5) has mean 2 and
    // deviation 3, and both become (-1, 1).
    const Tensor y = op.forward(gamma, beta, x, true);
    const double expect[] = {-1, 1, -1, 1};
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(y[i], expect[i]);
    // A one-axis gamma is matched by element count to trailing axes: 8 = 2 * 4 * 1. A gamma of 3
    // fits no trailing part of {2, 2}, and {2, 3} does not fit {3, 2} although both hold 6
    // elements.
    EXPECT_EQ(op.forward(Tensor({8}, 1.0), Tensor({8}), Tensor({2, 2, 4, 1}, 1.0), true).shape(), (Shape{2, 2, 4, 1}));
    EXPECT_THROW(op.forward(Tensor({3}), Tensor({3}), x, true), ValueError);
    EXPECT_THROW(op.forward(Tensor({2, 3}), Tensor({2, 3}), Tensor({3, 2}), true), ValueError);
    EXPECT_THROW(op.backward(gamma, beta, x, x, -1), ValueError);
}
