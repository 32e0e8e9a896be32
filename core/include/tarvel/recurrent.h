#pragma once
// One layer and one direction of a recurrent cell (tanh or relu RNN, LSTM, GRU) over a whole time-major
// sequence. The input projection and the input and weight gradients are single products over all T·B
// rows; each step runs the recurrent product and the gate math together.
//
// Cells, with weights applied from the right (x·W) and gate order as the weights are listed:
//   RNN:  h' = act(x·W_ih + b_ih + h·W_hh + b_hh)
//   LSTM: i, f, o = σ(x·W_i* + b_i* + h·W_h* + b_h*), g = tanh(…); c' = f·c + i·g; h' = o·tanh(c')
//   GRU:  r, z = σ(x·W_i* + b_i* + h·W_h* + b_h*); n = tanh(x·W_in + b_in + r·(h·W_hn + b_hn));
//         h' = (1 − z)·n + z·h
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarvel/tensor.h"

namespace tarvel {

enum class RecurrentCell { RnnTanh, RnnRelu, Lstm, Gru };

// "rnn_tanh", "rnn_relu", "lstm", "gru"; ValueError otherwise.
RecurrentCell recurrent_cell_from_string(const std::string& kind, const char* where);
// Gates per cell: 1, 1, 4, 3.
std::int64_t recurrent_gates(RecurrentCell cell) noexcept;

// What the backward pass of one forward keeps: its own copies of the initial states and of the weights
// (packed gate by gate), and the activations that cannot be had again cheaply. The sequence and the packed
// result are not kept: the backward pass is handed them (the hidden state each step read is a row of the
// result); the LSTM's cell states and their tanh it computes again from the gates, with the forward pass's
// own expressions. Nothing refers to caller memory.
struct RecurrentTape {
    RecurrentCell cell = RecurrentCell::RnnTanh;
    bool reverse = false;
    bool has_bias = false;
    std::int64_t steps = 0, rows = 0, batch = 0, input = 0, hidden = 0;  // rows: of the sequence given
    Tensor h0, c0;    // [B, H]; c0 for LSTM only
    Tensor w_ih;      // [I, G·H]: gate j in columns j·H … (j+1)·H
    Tensor w_hh;      // [H, G·H]
    Tensor gates;     // [T, B, G·H] by time: LSTM i f g o, GRU r z n (an RNN's are the packed states)
    Tensor hidden_n;  // GRU [T, B, H]: h·W_hn + b_hn of each step
};

struct RecurrentForward {
    // [T + 1, B, H] (LSTM [T + 2, B, H]): the hidden state of every time step in time order, then the final
    // hidden state (the state after the last step taken: time T−1, or time 0 in reverse), then the final
    // cell state.
    Tensor packed;
    std::shared_ptr<const RecurrentTape> tape;  // null unless asked for
};

inline constexpr std::int64_t kAllSteps = -1;

// x [T, B, I] with T, B, I ≥ 1; h0 [B, H]; c0 [B, H] for LSTM and null otherwise; weights as stored:
// G input weights [I, H], G hidden weights [H, H], then optionally G input biases and G hidden biases [H].
// `reverse` walks the time steps from T−1 down to 0. `steps` (1 … the rows of x) takes only the first rows
// of x as the sequence, so that a layer reads the packed result of the layer below as it is.
// ValueError for any mismatch, before any work.
RecurrentForward recurrent_forward(RecurrentCell cell, const Tensor& x, const Tensor& h0, const Tensor* c0,
                                   const std::vector<const Tensor*>& weights, bool reverse, bool keep_tape,
                                   std::int64_t steps = kAllSteps);

struct RecurrentGradients {
    Tensor dx;                     // x's shape, when asked for: zeros in the rows after the steps
    Tensor dh0, dc0;               // [B, H], when the states were asked for (dc0 for LSTM)
    std::vector<Tensor> dweights;  // one per weight, in the order and shapes given, when asked for
};

// x and packed are the sequence and the packed result of the forward pass that made the tape, with the
// values it had; grad has the shape of the packed result. Each group is computed only when asked for.
// ValueError when a shape does not fit the tape.
RecurrentGradients recurrent_backward(const RecurrentTape& tape, const Tensor& x, const Tensor& packed,
                                      const Tensor& grad, bool need_x, bool need_states, bool need_weights);

}  // namespace tarvel
