/*
 * Tests the recurrent cells, with the tanh and relu forms, LSTM and GRU all going through the same
 * two functions. A forward run returns the step outputs and final states packed in one tensor and,
 * on request, a tape; backward takes that tape with the same input, the packed output and a
 * gradient of the packed shape. Finite differences check each gradient, all-zero weights give
 * results that can be worked out by hand, and the last test feeds in wrong shapes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tarvel/errors.h"
#include "tarvel/recurrent.h"
#include "test_layers_util.h"

using namespace tarvel;
using layer_test::dot;
using layer_test::expect_matches_fd;
using layer_test::random_tensor;

namespace {

constexpr std::int64_t T = 3, B = 2, I = 3, H = 4;

struct Block {
    std::vector<Tensor> owned;
    // The pointers refer to elements of owned, so the block has to outlive them and owned must not
    // grow while they are in use.
    std::vector<const Tensor*> refs() const {
        std::vector<const Tensor*> r;
        for (const auto& t : owned) r.push_back(&t);
        return r;
    }
};

// The order is part of the contract: first the g input matrices {I, H}, then the g hidden matrices
// {H, H}, then 2g biases. A GRU with its three gates gives 3 + 3 + 6 = 12 tensors. The seed
// offsets 0, 10 and 20 keep the random draws of the groups apart.
Block make_block(RecurrentCell cell, bool bias, unsigned seed) {
    const std::int64_t g = recurrent_gates(cell);
    Block b;
    for (std::int64_t j = 0; j < g; ++j) b.owned.push_back(random_tensor({I, H}, seed + static_cast<unsigned>(j), -0.6, 0.6));
    for (std::int64_t j = 0; j < g; ++j) b.owned.push_back(random_tensor({H, H}, seed + 10 + static_cast<unsigned>(j), -0.6, 0.6));
    if (bias)
        for (std::int64_t j = 0; j < 2 * g; ++j) b.owned.push_back(random_tensor({H}, seed + 20 + static_cast<unsigned>(j)));
    return b;
}

struct GradCase {
    RecurrentCell cell;
    bool bias, reverse;
};

class RecurrentGrad : public ::testing::TestWithParam<GradCase> {};

// Every gradient against central differences of the loss Σ w·packed, for each cell, with and without
// biases, forward and reverse.
TEST_P(RecurrentGrad, EveryGradientMatchesFiniteDifferences) {
    const auto& c = GetParam();
    const bool lstm = c.cell == RecurrentCell::Lstm;
    Tensor x = random_tensor({T, B, I}, 1);
    Tensor h0 = random_tensor({B, H}, 2);
    Tensor c0 = random_tensor({B, H}, 3);
    Block block = make_block(c.cell, c.bias, 40);
    // The packed tensor has T + 1 rows along its first axis, or T + 2 for an LSTM, whose last row
    // is the final cell state. Random weights on all rows make the loss depend on the final states
    // as well as the steps.
    const Tensor weight = random_tensor({T + (lstm ? 2 : 1), B, H}, 4);
    auto loss = [&] {
        // refs() is taken afresh and the tensors are captured by reference, so a changed element
        // shows in the next call. The last argument is false because only the packed value is
        // needed.
        return dot(recurrent_forward(c.cell, x, h0, lstm ? &c0 : nullptr, block.refs(), c.reverse, false).packed, weight);
    };
    const RecurrentForward f = recurrent_forward(c.cell, x, h0, lstm ? &c0 : nullptr, block.refs(), c.reverse, true);
    ASSERT_TRUE(f.tape);
    // The loss is a weighted sum of the packed output, so weight is its gradient there and goes to
    // backward unchanged.
    const RecurrentGradients g = recurrent_backward(*f.tape, x, f.packed, weight, true, true, true);
    expect_matches_fd(x, loss, g.dx);
    expect_matches_fd(h0, loss, g.dh0);
    if (lstm) expect_matches_fd(c0, loss, g.dc0);
    ASSERT_EQ(g.dweights.size(), block.owned.size());
    for (std::size_t i = 0; i < block.owned.size(); ++i) expect_matches_fd(block.owned[i], loss, g.dweights[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, RecurrentGrad,
    ::testing::Values(GradCase{RecurrentCell::RnnTanh, true, false}, GradCase{RecurrentCell::RnnTanh, false, true},
                      GradCase{RecurrentCell::RnnRelu, true, true}, GradCase{RecurrentCell::Lstm, true, false},
                      GradCase{RecurrentCell::Lstm, false, true}, GradCase{RecurrentCell::Gru, true, true},
                      GradCase{RecurrentCell::Gru, false, false}));

TEST(Recurrent, ZeroWeightsGiveTheWorkedNumbers) {
    // LSTM: every gate at one half and the candidate at 0, so c' = c / 2 and h' = tanh(c / 2) / 2.
    Block lstm = make_block(RecurrentCell::Lstm, true, 1);
    for (auto& t : lstm.owned)
        for (std::int64_t i = 0; i < t.size(); ++i) t[i] = 0.0;
    const Tensor x = random_tensor({1, 1, I}, 5);
    const Tensor h0 = random_tensor({1, H}, 6);
    // With a cell state of 1, the new cell state is 0.5 * 1 + 0.5 * 0 = 0.5 and the output is 0.5
    // * tanh(0.5), about 0.2311.
    const Tensor c0({1, H}, 1.0);
    const Tensor p = recurrent_forward(RecurrentCell::Lstm, x, h0, &c0, lstm.refs(), false, false).packed;
    for (std::int64_t k = 0; k < H; ++k) {
        EXPECT_NEAR(p[k], 0.5 * std::tanh(0.5), 1e-15);
        // With one step and one batch row, each packed row is H long, so the cell state starts at
        // 2 * H.
        EXPECT_NEAR(p[2 * H + k], 0.5, 1e-15);
    }
    // GRU with only b_hn = 1: the candidate is tanh(r·1) = tanh(1/2), not tanh(1).
    Block gru = make_block(RecurrentCell::Gru, true, 1);
    // Index 11 is the last of the GRU's 12 tensors, the hidden bias of the candidate.
    for (std::size_t j = 0; j < gru.owned.size(); ++j)
        for (std::int64_t i = 0; i < gru.owned[j].size(); ++i) gru.owned[j][i] = j == 11 ? 1.0 : 0.0;
    const Tensor q = recurrent_forward(RecurrentCell::Gru, x, h0, nullptr, gru.refs(), false, false).packed;
    // The update gate is one half, so the result is half the candidate and half the old state, h0.
    for (std::int64_t k = 0; k < H; ++k) EXPECT_NEAR(q[k], 0.5 * std::tanh(0.5) + 0.5 * h0[k], 1e-15);
}

TEST(Recurrent, BadShapesThrowBeforeAnyWork) {
    const Tensor x = random_tensor({T, B, I}, 1), h0 = random_tensor({B, H}, 2), c0 = random_tensor({B, H}, 3);
    const Block lstm = make_block(RecurrentCell::Lstm, true, 1);
    const Tensor wrong = random_tensor({H, H + 1}, 4);
    std::vector<const Tensor*> bad_weight = lstm.refs();
    // Index 6 falls among the LSTM's hidden matrices, entries 4 to 7, which must be {H, H}; here
    // only the last axis is wrong.
    bad_weight[6] = &wrong;
    std::vector<const Tensor*> missing = lstm.refs();
    missing[2] = nullptr;
    std::vector<const Tensor*> short_list = lstm.refs();
    short_list.pop_back();
    // flat has as many elements as x but a single axis, empty_steps has no time step, and h_wide
    // has one batch row too many and serves below both as hidden and as cell state.
    const Tensor flat = random_tensor({T * B * I}, 5), empty_steps({0, B, I}), h_wide = random_tensor({B + 1, H}, 6);
    const std::vector<std::function<void()>> calls = {
        [&] { recurrent_forward(RecurrentCell::Lstm, flat, h0, &c0, lstm.refs(), false, true); },
        [&] { recurrent_forward(RecurrentCell::Lstm, empty_steps, h0, &c0, lstm.refs(), false, true); },
        [&] { recurrent_forward(RecurrentCell::Lstm, x, h_wide, &c0, lstm.refs(), false, true); },
        [&] { recurrent_forward(RecurrentCell::Lstm, x, h0, nullptr, lstm.refs(), false, true); },
        [&] { recurrent_forward(RecurrentCell::Lstm, x, h0, &h_wide, lstm.refs(), false, true); },
        [&] { recurrent_forward(RecurrentCell::Gru, x, h0, &c0, lstm.refs(), false, true); },
        [&] { recurrent_forward(RecurrentCell::Lstm, x, h0, &c0, bad_weight, false, true); },
        [&] { recurrent_forward(RecurrentCell::Lstm, x, h0, &c0, missing, false, true); },
        [&] { recurrent_forward(RecurrentCell::Lstm, x, h0, &c0, short_list, false, true); },
        [&] { recurrent_cell_from_string("Lstm", "test"); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_THROW(calls[i](), ValueError) << "call " << i;

    // A valid run supplies the tape, so each backward call below fails on its one wrong argument.
    const RecurrentForward f = recurrent_forward(RecurrentCell::Lstm, x, h0, &c0, lstm.refs(), false, true);
    const Tensor g = random_tensor({T + 2, B, H}, 7);
    // T + 1 rows would suit the other cells, but an LSTM's gradient also needs the row for the
    // cell state.
    EXPECT_THROW(recurrent_backward(*f.tape, x, f.packed, random_tensor({T + 1, B, H}, 7), true, true, true),
                 ValueError);
    EXPECT_THROW(recurrent_backward(*f.tape, random_tensor({T, B, I + 1}, 8), f.packed, g, true, true, true),
                 ValueError);
    EXPECT_THROW(recurrent_backward(*f.tape, x, random_tensor({T + 1, B, H}, 9), g, true, true, true), ValueError);
    // A tape that no forward run has filled must be refused as well.
    EXPECT_THROW(recurrent_backward(RecurrentTape{}, x, f.packed, random_tensor({1, 0, 0}, 7), true, true, true),
                 ValueError);
}

}  // namespace
