/*
 * Runs a recurrent layer (plain tanh or ReLU, LSTM or GRU) over a time-major sequence and computes
 * its gradients. The forward pass checks the sizes, packs the per-gate weights side by side,
 * projects the whole input in one matrix product, then walks the steps, adding the hidden state's
 * share and applying the gate functions row by row. Outputs and final states come back in one
 * packed tensor, with a tape on request. The backward pass needs that tape together with the same
 * sequence and packed result. It walks the steps in the opposite order and forms the weight
 * gradients in a few large products at the end.
 */
#include "tarvel/recurrent.h"

#include "tarvel/blas.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "tarvel/errors.h"
#include "tarvel/parallel.h"
#include "vec_exp.h"

namespace tarvel {

namespace {

// ---- elementwise functions that vectorise (std::tanh and std::exp stay scalar libm calls)

inline double sigmoid(double v) {
    // The exponent is never positive, so e stays within [0, 1] and cannot overflow for large |v|.
    // Negative inputs return e/(1 + e), which keeps tiny results accurate where 1 − s would
    // cancel. For v = -2, e is about 0.135, s about 0.881 and the result about 0.119.
    const double e = detail::vec_exp(-std::fabs(v));
    const double s = 1.0 / (1.0 + e);
    return v >= 0.0 ? s : e * s;
}

// Odd series below 0.35, where (1 − e)/(1 + e) would lose digits to cancellation; within a few ulp.
inline double tanh_fast(double v) {
    constexpr double kCoeff[] = {
        -0.3333333333333333,     0.13333333333333333,     -0.05396825396825397,    0.021869488536155203,
        -0.008863235529902197,   0.003592128036572481,    -0.0014558343870513183,  0.000590027440945586,
        -0.00023912911424355248, 9.691537956929451e-05,   -3.927832388331683e-05,  1.5918905069328964e-05,
        -6.451689215655431e-06,
    };
    const double a = std::fabs(v);
    const double e = detail::vec_exp(-2.0 * a);
    const double large = std::copysign((1.0 - e) / (1.0 + e), v);
    const double s = v * v;
    // Horner's scheme from the highest power down, for the Taylor series v − v³/3 + 2v⁵/15 − ….
    // With v = 0.1, s is 0.01, p about −0.3320 and the result about 0.099668.
    double p = kCoeff[12];
    for (int k = 11; k >= 0; --k) p = p * s + kCoeff[k];
    const double small = v + v * s * p;
    // Both forms have been computed by now and this only selects one, so a loop over the function
    // has no costly branch in its body. A NaN fails the comparison and comes back through large.
    return a < 0.35 ? small : large;
}

inline double relu(double v) { return v <= 0.0 ? 0.0 : v; }  // NaN stays NaN, as in the activation layer

// ---- products


// C[m, n] = alpha·op(A)·op(B) + beta·C, all row-major; sizes are at least 1 here.
void gemm(bool ta, bool tb, std::int64_t m, std::int64_t n, std::int64_t k, const double* a, std::int64_t lda,
          const double* b, std::int64_t ldb, double beta, double* c, std::int64_t ldc) {
    blas::gemm(ta, tb, m, n, k, 1.0, a, lda, b, ldb, beta, c, ldc);
}

// out[cols] = Σ over rows of a[rows, cols]
void column_sums(const double* a, std::int64_t rows, std::int64_t cols, double* out) {
    // The transposed matrix times a vector of ones adds up each column.
    const std::vector<double> ones(static_cast<std::size_t>(rows), 1.0);
    blas::gemv_t(rows, cols, 1.0, a, cols, ones.data(), 0.0, out);
}

// ---- validation

struct Sizes {
    // steps is the number of steps to run, which may be below the sequence's row count; gates is
    // the number of H-wide blocks in each packed row.
    std::int64_t steps, batch, input, hidden, gates;
    bool has_bias;
};

std::string numbered(const char* what, std::size_t i) { return std::string(what) + " " + std::to_string(i); }

void expect_shape(const Tensor& t, const Shape& shape, const std::string& what, const char* where) {
    if (t.shape() != shape)
        throw ValueError(std::string(where) + ": " + what + " must have shape " + shape_str(shape) + ", got " +
                         shape_str(t.shape()));
}

Sizes check_forward(RecurrentCell cell, const Tensor& x, std::int64_t steps, const Tensor& h0, const Tensor* c0,
                    const std::vector<const Tensor*>& weights, const char* where) {
    if (x.ndim() != 3)
        throw ValueError(std::string(where) + ": the sequence must be time-major [T, B, I], got " + shape_str(x.shape()));
    // hidden stays 0 until h0 has been checked below, since only h0 tells what H is.
    Sizes s{x.shape()[0], x.shape()[1], x.shape()[2], 0, recurrent_gates(cell), false};
    if (s.steps < 1 || s.batch < 1 || s.input < 1)
        throw ValueError(std::string(where) + ": the sequence needs at least one step, row and feature, got " +
                         shape_str(x.shape()));
    if (steps != kAllSteps) {
        if (steps < 1 || steps > s.steps)
            throw ValueError(std::string(where) + ": steps must be between 1 and the sequence's " +
                             std::to_string(s.steps) + " rows, got " + std::to_string(steps));
        // A shorter run uses the first `steps` rows of the sequence; from here on the size checks
        // and the caller work with this count.
        s.steps = steps;
    }
    if (h0.ndim() != 2 || h0.shape()[0] != s.batch || h0.shape()[1] < 1)
        throw ValueError(std::string(where) + ": the initial hidden state must be [" + std::to_string(s.batch) +
                         ", H] with H >= 1, got " + shape_str(h0.shape()));
    s.hidden = h0.shape()[1];
    const Shape state{s.batch, s.hidden};
    if (cell == RecurrentCell::Lstm) {
        if (!c0) throw ValueError(std::string(where) + ": an LSTM needs an initial cell state");
        expect_shape(*c0, state, "the initial cell state", where);
    } else if (c0) {
        throw ValueError(std::string(where) + ": only an LSTM takes an initial cell state");
    }
    const std::size_t g = static_cast<std::size_t>(s.gates);
    // The list holds G input matrices, G hidden matrices, then optionally G input-side and G
    // hidden-side bias vectors: 6 or 12 entries for a GRU, 8 or 16 for an LSTM. The packing, the
    // bias folding and the order of the returned gradients rely on this order.
    if (weights.size() != 2 * g && weights.size() != 4 * g)
        throw ValueError(std::string(where) + ": expected " + std::to_string(2 * g) + " weights, or " +
                         std::to_string(4 * g) + " with biases, got " + std::to_string(weights.size()));
    s.has_bias = weights.size() == 4 * g;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (!weights[i]) throw ValueError(std::string(where) + ": " + numbered("weight", i) + " is missing");
        const Shape expected = i < g ? Shape{s.input, s.hidden} : (i < 2 * g ? Shape{s.hidden, s.hidden} : Shape{s.hidden});
        expect_shape(*weights[i], expected, numbered("weight", i), where);
    }
    checked_numel(Shape{s.steps, s.batch, s.gates, s.hidden}, where);
    checked_numel(Shape{s.steps, s.batch, s.input}, where);
    // The bulk products run over T·B rows and G·H columns, so these products must fit a BLAS int,
    // not just the single sizes.
    if (s.steps * s.batch > INT_MAX || s.gates * s.hidden > INT_MAX || s.input > INT_MAX)
        throw ValueError(std::string(where) + ": sizes exceed the BLAS index range");
    return s;
}

// [rows, G·H] from G matrices [rows, H] (gate j in columns j·H … (j+1)·H).
Tensor pack_gates(const std::vector<const Tensor*>& weights, std::size_t first, std::int64_t gates,
                  std::int64_t rows, std::int64_t hidden) {
    // With all gates in one matrix, a single product gives the pre-activations of every gate. For
    // G = 4 and H = 3, gate 2 fills columns 6 to 8 of each row.
    Tensor packed = Tensor::uninitialized(Shape{rows, gates * hidden});
    double* out = packed.data();
    for (std::int64_t j = 0; j < gates; ++j) {
        const double* w = weights[first + static_cast<std::size_t>(j)]->data();
        for (std::int64_t r = 0; r < rows; ++r)
            std::copy(w + r * hidden, w + (r + 1) * hidden, out + r * gates * hidden + j * hidden);
    }
    return packed;
}

// The G matrices [rows, H] of a packed [rows, G·H].
void unpack_gates(const Tensor& packed, std::int64_t gates, std::int64_t rows, std::int64_t hidden,
                  std::vector<Tensor>& out) {
    const double* p = packed.data();
    for (std::int64_t j = 0; j < gates; ++j) {
        // rows == 0 marks a bias: the packed data is then a single row of G·H values and each
        // piece gets shape [H]. Pieces are appended, so the order of the calls sets the order in
        // out.
        Tensor w = Tensor::uninitialized(rows == 0 ? Shape{hidden} : Shape{rows, hidden});
        double* wd = w.data();
        const std::int64_t n = rows == 0 ? 1 : rows;
        for (std::int64_t r = 0; r < n; ++r)
            std::copy(p + r * gates * hidden + j * hidden, p + r * gates * hidden + (j + 1) * hidden, wd + r * hidden);
        out.push_back(std::move(w));
    }
}

// ---- the gate math of one batch row (restrict: the compiler may vectorise across k)

void rnn_forward_rows(double* __restrict a, double* __restrict h_out, std::int64_t n, bool use_tanh) {
    if (use_tanh) {
        // The plain cells have one gate, so a step's [B, G·H] block has the same extent as its [B,
        // H] state, and n can span several batch rows as one flat run.
        for (std::int64_t i = 0; i < n; ++i) h_out[i] = a[i] = tanh_fast(a[i]);
    } else {
        for (std::int64_t i = 0; i < n; ++i) h_out[i] = a[i] = relu(a[i]);
    }
}

// The new cell state; the backward pass computes it again from the saved gates with this very expression.
inline double lstm_cell(double i, double f, double g, double c_prev) { return f * c_prev + i * g; }

// a: the row's four pre-activations i f g o, overwritten by the activations.
void lstm_forward_row(double* __restrict a, const double* __restrict c_prev, double* __restrict c_out,
                      double* __restrict h_out, std::int64_t H) {
    double* __restrict ai = a;
    double* __restrict af = a + H;
    double* __restrict ag = a + 2 * H;
    double* __restrict ao = a + 3 * H;
    for (std::int64_t k = 0; k < H; ++k) {
        const double i = sigmoid(ai[k]), f = sigmoid(af[k]), g = tanh_fast(ag[k]), o = sigmoid(ao[k]);
        const double c = lstm_cell(i, f, g, c_prev[k]);
        const double tc = tanh_fast(c);
        // The activations may replace the pre-activations because the backward pass needs nothing
        // else: the slopes of sigmoid and tanh follow from their outputs.
        ai[k] = i;
        af[k] = f;
        ag[k] = g;
        ao[k] = o;
        c_out[k] = c;
        h_out[k] = o * tc;
    }
}

// a: the row's input projections r z n (biases folded), overwritten by r z n; hp: h·W_hh of the row.
void gru_forward_row(double* __restrict a, const double* __restrict hp, const double* __restrict b_hn,
                     const double* __restrict h_prev, double* __restrict hidden_n, double* __restrict h_out,
                     std::int64_t H) {
    double* __restrict ar = a;
    double* __restrict az = a + H;
    double* __restrict an = a + 2 * H;
    for (std::int64_t k = 0; k < H; ++k) {
        const double r = sigmoid(ar[k] + hp[k]);
        const double z = sigmoid(az[k] + hp[H + k]);
        // The candidate's hidden part, bias included, is saved before r scales it, because the
        // gradient of r is proportional to this unscaled value.
        const double hn = hp[2 * H + k] + b_hn[k];
        const double n = tanh_fast(an[k] + r * hn);
        ar[k] = r;
        az[k] = z;
        an[k] = n;
        hidden_n[k] = hn;
        // z is the share of the old state that is kept: z = 0.75, n = 0.4 and h_prev = 0.8 give
        // 0.1 + 0.6 = 0.7.
        h_out[k] = (1.0 - z) * n + z * h_prev[k];
    }
}

void rnn_backward_rows(const double* __restrict h, const double* __restrict dh, const double* __restrict dy,
                       double* __restrict da, std::int64_t n, bool use_tanh) {
    if (use_tanh) {
        // The slope of tanh comes from the saved output alone: h = 0.6 gives 1 − 0.36 = 0.64.
        for (std::int64_t i = 0; i < n; ++i) da[i] = (dh[i] + dy[i]) * (1.0 - h[i] * h[i]);
    } else {
        // The output shows which side of zero the input was on, and 0 itself gets slope 0. A NaN
        // output fails the test, so the incoming gradient passes through.
        for (std::int64_t i = 0; i < n; ++i) da[i] = h[i] <= 0.0 ? 0.0 : dh[i] + dy[i];
    }
}

// a: the row's activations i f g o; the cell states of one step from those of the step before.
void lstm_cells_row(const double* __restrict a, const double* __restrict c_prev, double* __restrict c_out,
                    std::int64_t H) {
    for (std::int64_t k = 0; k < H; ++k) c_out[k] = lstm_cell(a[k], a[H + k], a[2 * H + k], c_prev[k]);
}

// dc: the cell state's gradient from later steps, replaced by that of the state this step read. The tanh of
// the cell state is computed again, as the forward pass computed it, rather than kept.
void lstm_backward_row(const double* __restrict a, const double* __restrict c, const double* __restrict c_prev,
                       const double* __restrict dh, const double* __restrict dy, double* __restrict dc,
                       double* __restrict da, std::int64_t H) {
    for (std::int64_t k = 0; k < H; ++k) {
        const double i = a[k], f = a[H + k], g = a[2 * H + k], o = a[3 * H + k];
        const double tc = tanh_fast(c[k]);
        // The hidden state is used twice, by the following step (dh) and as this step's output
        // (dy), so its gradient is the sum.
        const double d = dh[k] + dy[k];
        // The cell state acts on later steps through dc and on this step's hidden state through
        // o·tanh(c); both paths add up here before being split among i, f and g.
        const double dct = dc[k] + d * o * (1.0 - tc * tc);
        da[k] = dct * g * i * (1.0 - i);
        da[H + k] = dct * c_prev[k] * f * (1.0 - f);
        da[2 * H + k] = dct * i * (1.0 - g * g);
        // o does not enter the cell state, so its gradient uses d and not dct.
        da[3 * H + k] = d * tc * o * (1.0 - o);
        // This has to follow the read of dc[k] above, as the array is updated in place. f is the
        // factor that c_prev has in lstm_cell.
        dc[k] = dct * f;
    }
}

// dax: gradient at the input projections; dah: at h·W_hh + b_hh (they differ in the candidate, which r gates);
// dh_next: the direct share z·dh of the state this step read.
void gru_backward_row(const double* __restrict a, const double* __restrict hidden_n, const double* __restrict h_prev,
                      const double* __restrict dh, const double* __restrict dy, double* __restrict dax,
                      double* __restrict dah, double* __restrict dh_next, std::int64_t H) {
    for (std::int64_t k = 0; k < H; ++k) {
        const double r = a[k], z = a[H + k], n = a[2 * H + k];
        const double d = dh[k] + dy[k];
        const double dan = d * (1.0 - z) * (1.0 - n * n);
        // r acts on the new state only through the candidate, where it multiplies hidden_n, hence
        // the chain through dan.
        const double dar = dan * hidden_n[k] * r * (1.0 - r);
        // h_prev − n is the derivative of (1 − z)·n + z·h_prev with respect to z.
        const double daz = d * (h_prev[k] - n) * z * (1.0 - z);
        dax[k] = dar;
        dah[k] = dar;
        dax[H + k] = daz;
        dah[H + k] = daz;
        dax[2 * H + k] = dan;
        dah[2 * H + k] = dan * r;
        dh_next[k] = d * z;
    }
}

// Runs body(b0, b1) over batch rows, in parallel only when a step's elements are many.
template <class Body>
void over_rows(std::int64_t batch, std::int64_t hidden, Body&& body) {
    // Each batch row stands for `hidden` elements, so the threshold is turned into a number of
    // rows. The + 1 keeps that number above zero when one row alone exceeds the threshold.
    parallel_for(batch, body, kParallelThreshold / std::max<std::int64_t>(hidden, 1) + 1);
}

}  // namespace

RecurrentCell recurrent_cell_from_string(const std::string& kind, const char* where) {
    if (kind == "rnn_tanh") return RecurrentCell::RnnTanh;
    if (kind == "rnn_relu") return RecurrentCell::RnnRelu;
    if (kind == "lstm") return RecurrentCell::Lstm;
    if (kind == "gru") return RecurrentCell::Gru;
    throw ValueError(std::string(where) + ": unknown cell '" + kind + "' (expected rnn_tanh, rnn_relu, lstm or gru)");
}

// Both plain cells fall under the default, with one block that is the new state itself. The result
// fixes the packed width G·H and the number of weights that check_forward accepts.
std::int64_t recurrent_gates(RecurrentCell cell) noexcept {
    switch (cell) {
        case RecurrentCell::Lstm: return 4;
        case RecurrentCell::Gru: return 3;
        default: return 1;
    }
}

RecurrentForward recurrent_forward(RecurrentCell cell, const Tensor& x, const Tensor& h0, const Tensor* c0,
                                   const std::vector<const Tensor*>& weights, bool reverse, bool keep_tape,
                                   std::int64_t steps) {
    const Sizes s = check_forward(cell, x, steps, h0, c0, weights, "recurrent_forward");
    // T may be less than the row count of x. In reverse the walk then starts at row T − 1, not at
    // the last row of the sequence.
    const std::int64_t T = s.steps, B = s.batch, I = s.input, H = s.hidden, G = s.gates, GH = G * H, BH = B * H;
    const bool lstm = cell == RecurrentCell::Lstm, gru = cell == RecurrentCell::Gru;

    // The tape is built even without keep_tape, because the steps below read the packed weights
    // from it; in that case it is dropped on return.
    auto tape = std::make_shared<RecurrentTape>();
    tape->cell = cell;
    tape->reverse = reverse;
    tape->has_bias = s.has_bias;
    tape->steps = T;
    tape->rows = x.shape()[0];
    tape->batch = B;
    tape->input = I;
    tape->hidden = H;
    tape->w_ih = pack_gates(weights, 0, G, I, H);
    tape->w_hh = pack_gates(weights, static_cast<std::size_t>(G), G, H, H);

    // The input projection of every step at once, with the biases that are added unconditionally folded in:
    // for the GRU candidate only the input-side one (the hidden-side one is gated by r).
    Tensor gates = Tensor::uninitialized(Shape{T, B, GH});
    double* a = gates.data();
    std::vector<double> hidden_bias_n;
    double beta = 0.0;
    if (s.has_bias) {
        std::vector<double> folded(static_cast<std::size_t>(GH));
        for (std::int64_t j = 0; j < G; ++j) {
            const double* bi = weights[static_cast<std::size_t>(2 * G + j)]->data();
            const double* bh = weights[static_cast<std::size_t>(3 * G + j)]->data();
            const bool gated = gru && j == 2;
            for (std::int64_t k = 0; k < H; ++k) folded[static_cast<std::size_t>(j * H + k)] = gated ? bi[k] : bi[k] + bh[k];
        }
        // Kept apart so that gru_forward_row can add it to the hidden part before r scales the
        // sum.
        if (gru) hidden_bias_n.assign(weights[static_cast<std::size_t>(3 * G + 2)]->data(),
                                      weights[static_cast<std::size_t>(3 * G + 2)]->data() + H);
        // The biases are written to the target first, and beta = 1 makes the product add to them.
        // Without biases beta stays 0, so the uninitialized contents of gates are overwritten, not
        // read.
        for (std::int64_t r = 0; r < T * B; ++r) std::copy(folded.begin(), folded.end(), a + r * GH);
        beta = 1.0;
    }
    // Zeros let gru_forward_row add a bias unconditionally when the layer has none.
    if (gru && hidden_bias_n.empty()) hidden_bias_n.assign(static_cast<std::size_t>(H), 0.0);
    gemm(false, false, T * B, GH, I, x.data(), I, tape->w_ih.data(), GH, beta, a, GH);

    // Rows 0 to T − 1 hold the hidden states by time, row T the final hidden state and, for an
    // LSTM, row T + 1 the final cell state.
    Tensor packed = Tensor::uninitialized(Shape{T + (lstm ? 2 : 1), B, H});
    double* out = packed.data();
    // the cell states of the step before and of this one, in turn (the backward pass computes them again)
    std::vector<double> cells(lstm ? static_cast<std::size_t>(2 * BH) : 0);
    Tensor hidden_n = gru ? Tensor::uninitialized(Shape{T, B, H}) : Tensor();
    // h·W_hh of the current step for the GRU, reused from step to step; it cannot be added to the
    // input projection because r scales only the hidden part of the candidate.
    std::vector<double> hp(gru ? static_cast<std::size_t>(B * GH) : 0);
    const double* whh = tape->w_hh.data();
    const double* h_prev = h0.data();
    const double* c_prev = lstm ? c0->data() : nullptr;

    for (std::int64_t step = 0; step < T; ++step) {
        // step is the order of work and t the place in time, so outputs stay at their own time
        // index in either direction. With T = 5 in reverse, step 0 handles t = 4.
        const std::int64_t t = reverse ? T - 1 - step : step;
        double* at = a + t * B * GH;
        double* h_out = out + t * BH;
        switch (cell) {
            case RecurrentCell::RnnTanh:
            case RecurrentCell::RnnRelu: {
                // beta = 1 adds the hidden share to the input projection already stored at this
                // step.
                gemm(false, false, B, GH, H, h_prev, H, whh, GH, 1.0, at, GH);
                const bool use_tanh = cell == RecurrentCell::RnnTanh;
                over_rows(B, H, [=](std::int64_t b0, std::int64_t b1) {
                    rnn_forward_rows(at + b0 * H, h_out + b0 * H, (b1 - b0) * H, use_tanh);
                });
                break;
            }
            case RecurrentCell::Lstm: {
                gemm(false, false, B, GH, H, h_prev, H, whh, GH, 1.0, at, GH);
                // The two halves alternate so that a step never overwrites the state it reads:
                // step 0 reads c0 and writes half 0, step 1 reads half 0 and writes half 1, step 2
                // reads half 1 and writes half 0.
                double* const ct = cells.data() + (step % 2) * BH;
                const double* const cp = c_prev;
                over_rows(B, H, [=](std::int64_t b0, std::int64_t b1) {
                    for (std::int64_t b = b0; b < b1; ++b)
                        lstm_forward_row(at + b * GH, cp + b * H, ct + b * H, h_out + b * H, H);
                });
                c_prev = ct;
                break;
            }
            case RecurrentCell::Gru: {
                // beta = 0 overwrites the values that the previous step left in hp.
                gemm(false, false, B, GH, H, h_prev, H, whh, GH, 0.0, hp.data(), GH);
                double* const hnt = hidden_n.data() + t * BH;
                const double* const bhn = hidden_bias_n.data();
                const double* const hpd = hp.data();
                const double* const hb = h_prev;
                over_rows(B, H, [=](std::int64_t b0, std::int64_t b1) {
                    for (std::int64_t b = b0; b < b1; ++b)
                        gru_forward_row(at + b * GH, hpd + b * GH, bhn, hb + b * H, hnt + b * H,
                                        h_out + b * H, H);
                });
                break;
            }
        }
        // The next step reads its state straight from the packed result, so a finished row must
        // not change during the walk.
        h_prev = h_out;
    }
    // h_prev points at the state written last, which in reverse is the one at t = 0 and not row T
    // − 1.
    std::copy(h_prev, h_prev + BH, out + T * BH);
    if (lstm) std::copy(c_prev, c_prev + BH, out + (T + 1) * BH);

    RecurrentForward result;
    result.packed = std::move(packed);
    if (keep_tape) {
        // The initial states go on the tape because the packed result holds only states that a
        // step wrote, while the backward pass also needs what the first step read.
        tape->h0 = h0;
        if (lstm) tape->c0 = *c0;
        // a plain RNN's activations are its new states, the packed result itself
        if (lstm || gru) tape->gates = std::move(gates);
        tape->hidden_n = std::move(hidden_n);
        result.tape = std::move(tape);
    }
    return result;
}

RecurrentGradients recurrent_backward(const RecurrentTape& tape, const Tensor& x, const Tensor& packed,
                                      const Tensor& grad, bool need_x, bool need_states, bool need_weights) {
    const char* where = "recurrent_backward";
    const RecurrentCell cell = tape.cell;
    const bool lstm = cell == RecurrentCell::Lstm, gru = cell == RecurrentCell::Gru;
    const std::int64_t T = tape.steps, B = tape.batch, I = tape.input, H = tape.hidden;
    const std::int64_t G = recurrent_gates(cell), GH = G * H, BH = B * H;
    // The plain cells leave no gates on the tape, so for them only the packed hidden weights are
    // checked; their activations are read from the packed result.
    if (tape.w_hh.shape() != Shape{H, GH} || ((lstm || gru) && tape.gates.shape() != Shape{T, B, GH}))
        throw ValueError("recurrent_backward: the tape holds no saved forward");
    const Shape packed_shape{T + (lstm ? 2 : 1), B, H};
    // The sequence must have its full row count from the forward call, even if fewer steps were
    // run.
    expect_shape(x, Shape{tape.rows, B, I}, "the sequence", where);
    expect_shape(packed, packed_shape, "the packed result", where);
    expect_shape(grad, packed_shape, "the gradient", where);
    // The hidden state that step t read: h0 for the first step taken, else the state the step before wrote.
    const double* const states = packed.data();
    const auto state_read = [&tape, states, T, BH](std::int64_t t) {
        // Going forward, t = 3 reads packed row 2; in reverse with T = 5, t = 3 reads row 4 and t
        // = 4 reads h0.
        if (t == (tape.reverse ? T - 1 : 0)) return tape.h0.data();
        return states + (tape.reverse ? t + 1 : t - 1) * BH;
    };

    const double* gd = grad.data();
    const double* saved = lstm || gru ? tape.gates.data() : packed.data();
    const double* whh = tape.w_hh.data();
    // Gradients at the pre-activations, by time: of the input projection, and (GRU) of h·W_hh + b_hh.
    Tensor dgates = Tensor::uninitialized(Shape{T, B, GH});
    Tensor dgates_h = gru ? Tensor::uninitialized(Shape{T, B, GH}) : Tensor();
    double* dax = dgates.data();
    // For the other cells both pointers name one buffer, so the code below can use dah for W_hh
    // and its biases whatever the cell is.
    double* dah = gru ? dgates_h.data() : dax;

    std::vector<double> dh(gd + T * BH, gd + (T + 1) * BH);  // the final state's gradient starts the walk
    // Trades places with dh after each step, so it carries old values that every step has to
    // overwrite before using them.
    std::vector<double> dh_next(static_cast<std::size_t>(BH));
    std::vector<double> dc;
    Tensor cells;  // LSTM: the cell state of every step, by time, from the saved gates, only while this runs
    if (lstm) {
        dc.assign(gd + (T + 1) * BH, gd + (T + 2) * BH);
        cells = Tensor::uninitialized(Shape{T, B, H});
        // each batch row's cells depend on that row alone: one loop over rows, each walking the steps
        double* const cd = cells.data();
        const double* const c0 = tape.c0.data();
        const bool reverse = tape.reverse;
        parallel_for(B, [=](std::int64_t b0, std::int64_t b1) {
            // Each cell state builds on the one before it, so this loop follows the forward order.
            // The gradient walk below goes the other way and therefore needs all of them ready
            // beforehand.
            for (std::int64_t step = 0; step < T; ++step) {
                const std::int64_t t = reverse ? T - 1 - step : step;
                const std::int64_t before = reverse ? t + 1 : t - 1;
                for (std::int64_t b = b0; b < b1; ++b)
                    lstm_cells_row(saved + (t * B + b) * GH, step == 0 ? c0 + b * H : cd + before * BH + b * H,
                                   cd + t * BH + b * H, H);
            }
        }, kParallelThreshold / std::max<std::int64_t>(T * H, 1) + 1);
    }

    // Undoes the forward pass from the last step taken to the first; t is mapped from step exactly
    // as it was there.
    for (std::int64_t step = T - 1; step >= 0; --step) {
        const std::int64_t t = tape.reverse ? T - 1 - step : step;
        const double* dy = gd + t * BH;
        const double* st = saved + t * B * GH;
        double* dxt = dax + t * B * GH;
        double* dht = dah + t * B * GH;
        switch (cell) {
            case RecurrentCell::RnnTanh:
            case RecurrentCell::RnnRelu: {
                const bool use_tanh = cell == RecurrentCell::RnnTanh;
                const double* const dhd = dh.data();
                over_rows(B, H, [=](std::int64_t b0, std::int64_t b1) {
                    rnn_backward_rows(st + b0 * H, dhd + b0 * H, dy + b0 * H, dxt + b0 * H, (b1 - b0) * H, use_tanh);
                });
                break;
            }
            case RecurrentCell::Lstm: {
                // As with the hidden state, the first step taken read the initial state and later
                // ones read their neighbour in time.
                const double* c_before = step == 0 ? tape.c0.data()
                                                   : cells.data() + (tape.reverse ? t + 1 : t - 1) * BH;
                const double* const ct = cells.data() + t * BH;
                const double* const dhd = dh.data();
                double* const dcd = dc.data();
                over_rows(B, H, [=](std::int64_t b0, std::int64_t b1) {
                    for (std::int64_t b = b0; b < b1; ++b)
                        lstm_backward_row(st + b * GH, ct + b * H, c_before + b * H, dhd + b * H, dy + b * H,
                                          dcd + b * H, dxt + b * GH, H);
                });
                break;
            }
            case RecurrentCell::Gru: {
                const double* const hprev = state_read(t);
                const double* const hnt = tape.hidden_n.data() + t * BH;
                const double* const dhd = dh.data();
                double* const next = dh_next.data();
                over_rows(B, H, [=](std::int64_t b0, std::int64_t b1) {
                    for (std::int64_t b = b0; b < b1; ++b)
                        gru_backward_row(st + b * GH, hnt + b * H, hprev + b * H, dhd + b * H, dy + b * H,
                                         dxt + b * GH, dht + b * GH, next + b * H, H);
                });
                break;
            }
        }
        // The state this step read gets its share back through W_hh.
        gemm(false, true, B, H, GH, dht, GH, whh, GH, gru ? 1.0 : 0.0, dh_next.data(), H);
        // dh_next now holds the gradient of the state this step read. For the GRU the product was
        // added to the direct share that gru_backward_row had written; for the other cells beta =
        // 0 replaced the old contents. After the swap it serves as dh for the step that produced
        // that state.
        dh.swap(dh_next);
    }

    RecurrentGradients out;
    if (need_x) {
        out.dx = Tensor::uninitialized(Shape{tape.rows, B, I});
        // The steps share W_ih, so one product over all T·B rows gives the whole input gradient.
        gemm(false, true, T * B, I, GH, dax, GH, tape.w_ih.data(), GH, 0.0, out.dx.data(), I);
        std::fill(out.dx.data() + T * B * I, out.dx.data() + out.dx.size(), 0.0);  // rows after the steps
    }
    if (need_states) {
        // Once the walk is over, dh and dc belong to the states that the first step read, which
        // are h0 and c0.
        out.dh0 = Tensor(Shape{B, H}, Buffer(dh.begin(), dh.end()));
        if (lstm) out.dc0 = Tensor(Shape{B, H}, Buffer(dc.begin(), dc.end()));
    }
    if (need_weights) {
        Tensor dw_ih = Tensor::uninitialized(Shape{I, GH});
        Tensor dw_hh = Tensor::uninitialized(Shape{H, GH});
        // Summing over the T·B rows inside the product also sums the contributions of all steps.
        gemm(true, false, I, GH, T * B, x.data(), I, dax, GH, 0.0, dw_ih.data(), GH);
        {
            // the states read, by time, laid out for one product over all T·B rows, only while it runs
            Tensor prev_h = Tensor::uninitialized(Shape{T, B, H});
            for (std::int64_t t = 0; t < T; ++t) {
                const double* h = state_read(t);
                std::copy(h, h + BH, prev_h.data() + t * BH);
            }
            gemm(true, false, H, GH, T * B, prev_h.data(), H, dah, GH, 0.0, dw_hh.data(), GH);
        }
        // The gradients are appended in the order in which recurrent_forward takes the weights:
        // input matrices, hidden matrices, input-side biases, hidden-side biases.
        unpack_gates(dw_ih, G, I, H, out.dweights);
        unpack_gates(dw_hh, G, H, H, out.dweights);
        if (tape.has_bias) {
            Tensor db_ih = Tensor::uninitialized(Shape{GH});
            Tensor db_hh = Tensor::uninitialized(Shape{GH});
            // A bias is added to every row, so its gradient is a column sum. Where dah is the same
            // buffer as dax, the two bias gradients come out equal.
            column_sums(dax, T * B, GH, db_ih.data());
            column_sums(dah, T * B, GH, db_hh.data());
            unpack_gates(db_ih, G, 0, H, out.dweights);
            unpack_gates(db_hh, G, 0, H, out.dweights);
        }
    }
    return out;
}

}  // namespace tarvel
