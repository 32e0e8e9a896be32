/*
 * Computes 1D, 2D and transposed 2D convolutions and their gradients as matrix products over a
 * column layout. A layer call checks its arguments, turns shapes and settings into a Plan,
 * allocates an uninitialized result and hands raw pointers to one of three kernels:
 * gather_product, its adjoint scatter_product, or weight_product. Convolution and its transpose
 * share these kernels and differ in which tensor plays the image and which the columns. The
 * kernels check no sizes themselves, so a plan has to pass its shape and size checks first. Work
 * is cut into items by shape alone, and each item writes its own part of the result.
 */
#include "tarvel/conv.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tarvel/blas.h"
#include "tarvel/checked.h"
#include "tarvel/errors.h"
#include "tarvel/im2col.h"
#include "tarvel/parallel.h"

namespace tarvel {

namespace {

std::string axis_msg(const char* where, std::size_t axis) {
    return std::string(where) + ": spatial axis " + std::to_string(axis);
}

// One convolution problem in the column layout: per batch element and group,
// col [K, N] where K = channels_col * kh * kw and N = gh.out * gw.out.
struct Plan {
    std::int64_t batch = 0, group = 1;
    std::int64_t c_image = 0;  // channels of the image side (conv: input, transposed: output), all groups
    std::int64_t c_other = 0;  // channels of the column side (conv: output, transposed: input), all groups
    AxisGeometry gh, gw;
    // These divisions are exact: the constructor and the plan functions refuse channel counts that
    // the group does not divide.
    std::int64_t cig() const { return c_image / group; }
    std::int64_t cog() const { return c_other / group; }
    std::int64_t image_plane() const { return gh.image * gw.image; }
    std::int64_t n() const { return gh.out * gw.out; }
    // The height of one column: each image channel of the group gives one row per kernel tap, so 8
    // channels under a 3 x 3 kernel make 72 rows.
    std::int64_t k() const { return cig() * gh.kernel * gw.kernel; }
    // A 1x1 kernel with stride 1 and no padding: the image itself is the column matrix.
    bool direct() const {
        // When this holds, k() equals cig() and n() equals image_plane(), so the kernels can point
        // gemm at the image and need no scratch. Comparing image with out also rules out any axis
        // whose two lengths differ for another reason.
        return gh.kernel == 1 && gw.kernel == 1 && gh.stride == 1 && gw.stride == 1 && gh.pad_before == 0 &&
               gw.pad_before == 0 && gh.image == gh.out && gw.image == gw.out;
    }
    // In double: only compared with a threshold, and the product may exceed int64 for an empty batch.
    double work() const {
        return static_cast<double>(batch) * static_cast<double>(c_other) * static_cast<double>(n()) *
               static_cast<double>(k());
    }
};

// The matrix sizes of a plan reach cblas_dgemm as int, and the column buffer holds k * n doubles.
void check_plan_sizes(const Plan& p, std::int64_t rows_per_group, const char* where) {
    // Has to run before the kernels: it forms the same products as n() and k(), but checked, so
    // that those two can multiply plainly afterwards.
    constexpr std::int64_t kMaxBlas = 2147483647;
    const std::int64_t n = checked_mul(p.gh.out, p.gw.out, where, "the output plane");
    const std::int64_t k = checked_mul(checked_mul(p.cig(), p.gh.kernel, where, "the column height"), p.gw.kernel,
                                       where, "the column height");
    checked_mul(k, n, where, "the column buffer");
    if (n > kMaxBlas || k > kMaxBlas || p.cog() > kMaxBlas || rows_per_group > kMaxBlas)
        throw ValueError(std::string(where) + ": the matrices of this convolution exceed 2^31 - 1 rows or columns");
}

// An empty size becomes 1, as BLAS wants leading dimensions of at least 1. The narrowing keeps the
// value because check_plan_sizes bounded n, k and the channels per group, and the blocks passed
// here are parts of those.
inline int ld(std::int64_t v) { return static_cast<int>(std::max<std::int64_t>(v, 1)); }

// Bytes of the columns one work item builds: small enough to stay in the core's cache between im2col and
// the product that reads them, and the items many enough that the pool can balance a busy machine.
constexpr std::int64_t kColumnBytes = std::int64_t{1} << 17;

// Threads for a loop over `count` items: one per grain of multiply-adds of the whole plan.
int team_size(const Plan& p, std::int64_t count) {
    const double work = p.work();
    // With less than two grains of work a second thread would get less than a grain, so the caller
    // runs the loop alone.
    if (count < 2 || work < 2.0 * static_cast<double>(workpool::kMultiplyAddGrain)) return 1;
    // The cap keeps the conversion defined: a double beyond the range of uint64 must not be cast
    // to it.
    const int threads = blas::threads_for(static_cast<std::uint64_t>(std::min(work, 1e18)));
    // More threads than items would only add blocks of scratch that no item uses.
    return static_cast<int>(std::min<std::int64_t>(threads, count));
}

// Runs body(item, scratch) for each item of [0, count), in parallel when the plan's work is large. The
// pool hands out one item at a time, so a descheduled thread holds back one item only. Each thread of the
// pass reuses one block of scratch for all its items.
template <class Body>
void for_each_item(const Plan& p, std::int64_t count, std::int64_t scratch_size, Body&& body) {
    if (count <= 0) return;
    const int threads = team_size(p, count);
    const auto size = static_cast<std::size_t>(scratch_size);
    // One allocation holds a block per thread, and the slot number picks the block. A body finds
    // what the previous item left there, so it must fill its scratch before reading it. Direct
    // plans ask for size 0 and must not touch the pointer.
    Buffer scratch(size * static_cast<std::size_t>(threads));
    double* const base = scratch.data();
    workpool::parallel_slots(static_cast<std::uint64_t>(count), 1, threads, [&](std::uint64_t i0, std::uint64_t i1, int slot) {
        double* const mine = base + size * static_cast<std::size_t>(slot);
        for (auto i = i0; i < i1; ++i) body(static_cast<std::int64_t>(i), mine);
    });
}

// Image channels per block whose columns (kh*kw rows of n each) fit kColumnBytes; at least one.
std::int64_t channels_per_block(const Plan& p) {
    // For a 3 x 3 kernel and a 16 x 16 output one channel takes 9 * 256 * 8 = 18432 bytes, so 7
    // channels fit in 131072. For a 64 x 64 output one channel alone takes 294912 bytes; the
    // quotient 0 is raised to 1, and rows_per_block then cuts the columns by output rows.
    const std::int64_t per_channel = p.gh.kernel * p.gw.kernel * p.n() * std::int64_t{sizeof(double)};
    return std::clamp<std::int64_t>(kColumnBytes / std::max<std::int64_t>(per_channel, 1), 1, p.cig());
}

// Output rows of the first spatial axis per block whose columns (`column_rows` rows) fit kColumnBytes;
// at least one.
std::int64_t rows_per_block(const Plan& p, std::int64_t column_rows) {
    // With 576 column rows and an output width of 8, one output row takes 36864 bytes and a block
    // holds 3 of them. The bound of at least 1 on gh.out keeps the clamp's limits in order for an
    // empty axis.
    const std::int64_t per_row = column_rows * p.gw.out * std::int64_t{sizeof(double)};
    return std::clamp<std::int64_t>(kColumnBytes / std::max<std::int64_t>(per_row, 1), 1, std::max<std::int64_t>(p.gh.out, 1));
}

// rows[r*stride + j] += bias[r] for r < count, j < len.
void add_bias_rows(double* rows, std::int64_t count, std::int64_t stride, std::int64_t len, const double* bias) {
    for (std::int64_t r = 0; r < count; ++r) {
        double* line = rows + r * stride;
        const double v = bias[r];
        for (std::int64_t j = 0; j < len; ++j) line[j] += v;
    }
}

// out[b, g*cog + r] = w_g · im2col(image[b, g]) (+ bias[g*cog + r]), w_g = rows [g*cog, (g+1)*cog) of the
// [c_other, K] weights. Items are (batch element, block of output rows of the first spatial axis).
void gather_product(const Plan& p, const double* w, const double* bias, const double* image, double* out) {
    const std::int64_t K = p.k(), N = p.n(), cig = p.cig(), cog = p.cog(), plane = p.image_plane();
    const std::int64_t width = p.gw.out;
    if (N == 0) return;  // an empty output (an input axis of length 0)
    const bool direct = p.direct();
    // Blocks run over output rows because these are disjoint in the result, so several threads can
    // work on one batch element. All groups of a block stay in the same item and reuse its scratch
    // in turn.
    const std::int64_t rows = rows_per_block(p, K), blocks = ceil_div(p.gh.out, rows);
    for_each_item(p, p.batch * blocks, direct ? 0 : K * rows * width, [&](std::int64_t item, double* col) {
        // With 10 output rows in blocks of 3 there are 4 blocks per batch element: item 5 is batch
        // element 1, rows 3 to 5, and the last block of each element holds the one row left over.
        const std::int64_t b = item / blocks, r0 = item % blocks * rows, r1 = std::min(p.gh.out, r0 + rows);
        // The block as a range of columns of the [cog, N] result: nb columns starting at n0. The
        // product below keeps N as the leading dimension of dst, so it skips over the columns of
        // other items.
        const std::int64_t n0 = r0 * width, nb = (r1 - r0) * width;
        for (std::int64_t g = 0; g < p.group; ++g) {
            const double* src = image + (b * p.c_image + g * cig) * plane;
            double* dst = out + (b * p.c_other + g * cog) * N + n0;
            if (!direct) im2col(src, cig, p.gh, p.gw, r0, r1, col);
            // Beta 0 makes BLAS overwrite dst without using its old contents, which is why callers
            // may pass uninitialized memory. In the direct case the image already has N columns
            // per channel, so src + n0 with leading dimension N names the same block that im2col
            // would have built.
            blas::gemm(false, false, ld(cog), ld(nb), ld(K), 1.0, w + g * cog * K, ld(K), direct ? src + n0 : col,
                       ld(direct ? N : nb), 0.0, dst, ld(N));
            // Has to follow the product, which would overwrite a bias added earlier. It touches
            // the nb columns of this item alone, so each output element gets its bias once.
            if (bias) add_bias_rows(dst, cog, N, nb, bias + g * cog);
        }
    });
}

// image[b, g] = col2im(w_g^T · in[b, g]) (+ bias[g*cig + c]), the adjoint of gather_product. Items are (batch element, group,
// block of image channels): each writes its own channels of the image, a block of output rows at a time
// when the columns of one channel are too large.
void scatter_product(const Plan& p, const double* w, const double* bias, const double* in, double* image) {
    const std::int64_t K = p.k(), N = p.n(), cig = p.cig(), cog = p.cog(), plane = p.image_plane();
    const std::int64_t taps = p.gh.kernel * p.gw.kernel, width = p.gw.out;
    if (N == 0) {  // no column reaches the image
        std::fill(image, image + p.batch * p.c_image * plane, 0.0);
        for (std::int64_t b = 0; bias && b < p.batch; ++b) add_bias_rows(image + b * p.c_image * plane, p.c_image, plane, plane, bias);
        return;
    }
    const bool direct = p.direct();
    // Items split the image by channel, not by output row: under overlapping kernels different
    // output rows add into the same image pixels, and two threads would then write the same
    // memory.
    const std::int64_t per_block = channels_per_block(p), blocks = ceil_div(cig, per_block);
    const std::int64_t rows = rows_per_block(p, per_block * taps);
    for_each_item(p, p.batch * p.group * blocks, direct ? 0 : per_block * taps * rows * width, [&](std::int64_t item, double* col) {
        // The batch element varies slowest and the channel block fastest. With 2 groups of 3
        // blocks each, item 8 is batch element 1, group 0, block 2.
        const std::int64_t b = item / (p.group * blocks), g = item / blocks % p.group;
        const std::int64_t c0 = item % blocks * per_block, cb = std::min(cig, c0 + per_block) - c0;
        double* dst = image + (b * p.c_image + g * cig + c0) * plane;
        // col2im_add adds to what is there, and the image arrives uninitialized, so the item's
        // channels are cleared first. A direct plan writes them with beta 0 instead and needs no
        // clearing.
        if (!direct) std::memset(dst, 0, sizeof(double) * static_cast<std::size_t>(cb * plane));
        // The row blocks of one item run one after another on the same thread, since neighbouring
        // blocks may add to the same image rows.
        for (std::int64_t r0 = 0; r0 < p.gh.out; r0 += rows) {
            const std::int64_t r1 = std::min(p.gh.out, r0 + rows), nb = (r1 - r0) * width;
            // Transposing the weights turns their columns into rows of the result. The offset c0 *
            // taps selects the cb * taps weight columns that belong to this item's channels, while
            // the leading dimension K still steps over whole weight rows.
            blas::gemm(true, false, ld(cb * taps), ld(nb), ld(cog), 1.0, w + g * cog * K + c0 * taps, ld(K),
                       in + (b * p.c_other + g * cog) * N + r0 * width, ld(N), 0.0, direct ? dst + r0 * width : col,
                       ld(direct ? N : nb));
            if (!direct) col2im_add(col, cb, p.gh, p.gw, r0, r1, dst);
        }
        // Added once for the whole plane after the last row block. Inside the loop above it would
        // be added again for each block.
        if (bias) add_bias_rows(dst, cb, plane, plane, bias + g * cig + c0);
    });
}

// dw_g = sum over b of in[b, g] · im2col(image[b, g])^T, shaped like the [c_other, K] weights. The batch is
// cut into a fixed number of parts, each summed in order into its own accumulator, and the parts are added
// in order afterwards: the result does not depend on the thread count. Items are (part, group, block of
// image channels), each writing its own columns of its part's accumulator, a block of output rows at a
// time when the columns of one channel are too large.
void weight_product(const Plan& p, const double* image, const double* in, Tensor& dw) {
    constexpr std::int64_t kParts = 16, kBudget = std::int64_t{1} << 25;  // accumulators: at most 256 MiB
    const std::int64_t K = p.k(), N = p.n(), cig = p.cig(), cog = p.cog(), plane = p.image_plane();
    const std::int64_t taps = p.gh.kernel * p.gw.kernel, wsize = dw.size();
    double* out = dw.data();
    if (p.batch == 0 || N == 0) {
        std::fill(out, out + wsize, 0.0);
        return;
    }
    const bool direct = p.direct();
    // With a batch of 40 and small weights this gives 16 parts of ceil(40 / 16) = 3 elements, of
    // which 14 are used. Weights larger than the budget make the quotient 0, and the outer max
    // then leaves a single part that sums straight into dw.
    const std::int64_t parts =
        std::max<std::int64_t>(1, std::min({p.batch, kParts, kBudget / std::max<std::int64_t>(wsize, 1)}));
    const std::int64_t per_part = ceil_div(p.batch, parts);
    const std::int64_t used = ceil_div(p.batch, per_part);  // parts that hold a batch element
    // Part 0 accumulates in dw itself, so one buffer fewer than the used parts is enough, and none
    // when there is a single part.
    std::vector<Buffer> partial(static_cast<std::size_t>(used - 1));
    for (auto& part : partial) part.resize(static_cast<std::size_t>(wsize));
    const std::int64_t per_block = channels_per_block(p), blocks = ceil_div(cig, per_block);
    const std::int64_t rows = rows_per_block(p, per_block * taps), width = p.gw.out;
    for_each_item(p, used * p.group * blocks, direct ? 0 : per_block * taps * rows * width, [&](std::int64_t item, double* col) {
        const std::int64_t part = item / (p.group * blocks), g = item / blocks % p.group;
        const std::int64_t c0 = item % blocks * per_block, cb = std::min(cig, c0 + per_block) - c0;
        // Skips g * cog weight rows of K entries, then c0 * taps entries within the row. Items of
        // the same part therefore write disjoint rectangles of one accumulator.
        double* acc = (part == 0 ? out : partial[static_cast<std::size_t>(part - 1)].data()) + g * cog * K + c0 * taps;
        const std::int64_t end = std::min(p.batch, (part + 1) * per_part);
        for (std::int64_t b = part * per_part; b < end; ++b) {
            const double* src = image + (b * p.c_image + g * cig + c0) * plane;
            for (std::int64_t r0 = 0; r0 < p.gh.out; r0 += rows) {
                const std::int64_t r1 = std::min(p.gh.out, r0 + rows), nb = (r1 - r0) * width;
                if (!direct) im2col(src, cb, p.gh, p.gw, r0, r1, col);
                // The first product of an item overwrites its rectangle and later ones add to it.
                // The items together cover each accumulator, so neither dw nor the partial buffers
                // need clearing. The test takes both the batch element and the row block: with
                // either alone, a later product would discard sums already made.
                const bool first = b == part * per_part && r0 == 0;
                // The columns are the transposed factor here: [cog, nb] times [nb, cb * taps]
                // gives the item's part of the weight gradient. K is the leading dimension of the
                // result, as in the weights.
                blas::gemm(false, true, ld(cog), ld(cb * taps), ld(nb), 1.0, in + (b * p.c_other + g * cog) * N + r0 * width,
                           ld(N), direct ? src + r0 * width : col, ld(direct ? N : nb), first ? 0.0 : 1.0, acc, ld(K));
            }
        }
    });
    if (partial.empty()) return;
    // Threads share out the weight entries, not the parts. Each entry thus receives its partial
    // sums in the same order wherever the ranges are cut, which matters because floating-point
    // addition depends on order.
    parallel_for(wsize, [&](std::int64_t i0, std::int64_t i1) {
        for (const auto& part : partial)
            for (std::int64_t i = i0; i < i1; ++i) out[i] += part[static_cast<std::size_t>(i)];
    });
}

// Sum of g over every axis but the channel axis 1.
Tensor bias_grad(const Tensor& g, std::int64_t channels) {
    // For a gradient of shape [2, 3, 4, 5] the plane is 120 / 6 = 20. The lower bound of 1 avoids
    // a division by zero for an empty batch, whose result is then the zeros that db starts with.
    const std::int64_t batch = g.dim(0), plane = g.size() / std::max<std::int64_t>(batch * channels, 1);
    Tensor db(Shape{channels}, 0.0);
    double* out = db.data();
    // Split by channel, so that one thread alone adds up each out[c], in batch order, and the sum
    // does not depend on how the channels are shared out.
    parallel_for(
        channels,
        [&](std::int64_t c0, std::int64_t c1) {
            for (std::int64_t i = 0; i < batch; ++i)
                for (std::int64_t c = c0; c < c1; ++c) {
                    const double* row = g.data() + (i * channels + c) * plane;
                    double s = 0.0;
                    for (std::int64_t j = 0; j < plane; ++j) s += row[j];
                    out[c] += s;
                }
        },
        std::max<std::int64_t>(1, kParallelThreshold / std::max<std::int64_t>(batch * plane, 1)));
    return db;
}

// ---- convolution (image = input x, columns = output y): the three products above directly

void conv_forward(const Plan& p, const double* w, const double* b, const double* x, double* y) {
    gather_product(p, w, b, x, y);
}

// Passes no bias: it is a constant added to the output and drops out of the derivative with
// respect to the input.
void conv_backward_input(const Plan& p, const double* w, const double* gy, double* dx) {
    scatter_product(p, w, nullptr, gy, dx);
}

void conv_backward_weight(const Plan& p, const double* x, const double* gy, Tensor& dw) {
    weight_product(p, x, gy, dw);
}

// ---- transposed convolution (image = output y, columns = input x); weights [Cin, K], K = cout_g*kh*kw:
// the same products with the roles of forward and input gradient exchanged.

struct TPlan : Plan {
    std::int64_t cin_g() const { return c_other / group; }
};

// The bias has one entry per output channel, and the output is the image side here, so
// scatter_product adds it over whole image planes.
void convt_forward(const TPlan& p, const double* w, const double* b, const double* x, double* y) {
    scatter_product(p, w, b, x, y);
}

void convt_backward_input(const TPlan& p, const double* w, const double* gy, double* dx) {
    gather_product(p, w, nullptr, gy, dx);
}

// The image argument is the output gradient and the column argument is the input, the reverse of
// conv_backward_weight. The result is still laid out by rows of c_other, which matches weights
// whose first axis is the input channels.
void convt_backward_weight(const TPlan& p, const double* x, const double* gy, Tensor& dw) {
    weight_product(p, gy, x, dw);
}

// Selector 0 stands for the input, 1 for the weights and 2 for the bias. The backward methods rely
// on this check, as their last branch takes whatever is neither 0 nor 1 for the bias.
void check_selector(std::int64_t k, const Tensor* b, const char* where) {
    if (k < 0 || k > 2)
        throw ValueError(std::string(where) + ": gradient selector must be 0, 1 or 2, got " + std::to_string(k));
    if (k == 2 && !b) throw ValueError(std::string(where) + ": selector 2 asks for the bias gradient, but bias is None");
}

void check_bias(const Tensor* b, std::int64_t channels, const char* where) {
    // A null bias passes and means that none is added.
    if (b && b->shape() != Shape{channels})
        throw ValueError(std::string(where) + ": bias must have shape " + shape_str({channels}) + ", got " +
                         shape_str(b->shape()));
}

// The products read the gradient through a raw pointer with sizes taken from the plan, so a
// smaller tensor would be read past its end.
void check_grad(const Tensor& g, const Shape& out, const char* where) {
    if (g.shape() != out)
        throw ValueError(std::string(where) + ": gradient must have the output shape " + shape_str(out) + ", got " +
                         shape_str(g.shape()));
}

}  // namespace

ConvPadding ConvPadding::from_string(const std::string& text, const char* where) {
    if (text == "valid") return valid();
    if (text == "same") return same();
    throw ValueError(std::string(where) + ": padding must be \"valid\", \"same\" or integers, got \"" + text + "\"");
}

namespace {

// Effective kernel length d*(k-1)+1; ValueError when it overflows.
std::int64_t effective_kernel(std::int64_t kernel, std::int64_t dilation, const char* where) {
    // A kernel of 3 with dilation 2 spans 2 * 2 + 1 = 5 positions. The constructor ensures that
    // kernel and dilation are at least 1, so the span is at least 1 too.
    return checked_add(checked_mul(dilation, kernel - 1, where, "dilation * (kernel - 1)"), 1, where,
                       "the effective kernel");
}

}  // namespace

AxisGeometry conv_axis(std::int64_t length, std::int64_t kernel, std::int64_t stride, std::int64_t dilation,
                       const ConvPadding& padding, std::size_t axis, const char* where) {
    // The image length comes first and the output length second; the latter is filled in below by
    // padding mode. The final 0 is pad_before, which Valid leaves as it is.
    AxisGeometry g{length, 0, kernel, stride, dilation, 0};
    const std::int64_t e = effective_kernel(kernel, dilation, where);
    switch (padding.mode) {
        case ConvPadding::Mode::Valid:
            if (length < e)
                throw ValueError(axis_msg(where, axis) + " of length " + std::to_string(length) +
                                 " is shorter than the effective kernel " + std::to_string(e));
            // Length 10, effective kernel 3 and stride 2 give 7 / 2 + 1 = 4 outputs; the last
            // input position is then not covered.
            g.out = (length - e) / stride + 1;
            break;
        case ConvPadding::Mode::Same: {
            // Length 5, kernel 4 and stride 1 give 5 outputs that span 4 + 4 = 8 positions, so 3
            // are padding: 1 before and, since the half is rounded down, 2 after. Only the part
            // before is stored. With a stride longer than the kernel the span may be shorter than
            // the input, and the padding is then 0.
            g.out = ceil_div(length, stride);
            // (out - 1) * stride <= length - 1, so only the kernel term can overflow.
            const std::int64_t span = checked_add((g.out - 1) * stride, e, where, "the padded length");
            g.pad_before = std::max<std::int64_t>(span - length, 0) / 2;
            break;
        }
        case ConvPadding::Mode::Explicit: {
            const std::int64_t p = padding.amount.at(axis);
            const std::int64_t padded = checked_add(length, checked_mul(2, p, where, "padding"), where, "the padded length");
            const std::int64_t span = padded - e;
            // Tested before the division, which rounds toward zero: a span of -1 with stride 2
            // would otherwise count as one output. For length 5, padding 1, kernel 3 and stride 2
            // the span is 4, which gives 3 outputs.
            if (span < 0)
                throw ValueError(axis_msg(where, axis) + ": length " + std::to_string(length) + " with padding " +
                                 std::to_string(p) + " is shorter than the effective kernel " + std::to_string(e));
            g.out = span / stride + 1;
            g.pad_before = p;
            break;
        }
    }
    return g;
}

AxisGeometry conv_transpose_axis(std::int64_t length, std::int64_t kernel, std::int64_t stride,
                                 std::int64_t dilation, const ConvPadding& padding, std::size_t axis,
                                 const char* where) {
    const std::int64_t e = effective_kernel(kernel, dilation, where);
    if (length < 1) throw ValueError(axis_msg(where, axis) + ": input length must be >= 1");
    // The length that all kernel placements cover together: input length 4, stride 2 and effective
    // kernel 3 reach 3 * 2 + 3 = 9.
    const std::int64_t full =
        checked_add(checked_mul(length - 1, stride, where, "the output length"), e, where, "the output length");
    // The roles are swapped against conv_axis: the given length is the column side, out, and the
    // computed one is the image. Valid keeps the full length with no padding.
    AxisGeometry g{full, length, kernel, stride, dilation, 0};
    switch (padding.mode) {
        case ConvPadding::Mode::Valid: break;
        case ConvPadding::Mode::Same:
            // Input length 4 with stride 2 gives 8 whatever the kernel. These are the numbers
            // conv_axis finds in Same mode for an image of 8, so the two are adjoint. If the
            // kernel is shorter than the stride, the image is longer than the full length and its
            // last positions receive no product, only zero plus any bias.
            g.image = checked_mul(length, stride, where, "the output length");
            g.pad_before = e >= stride ? (e - stride) / 2 : 0;
            break;
        case ConvPadding::Mode::Explicit: {
            const std::int64_t p = padding.amount.at(axis);
            // Padding removes p positions at each end of the full length: 9 with padding 1 leaves
            // 7.
            g.image = full - checked_mul(2, p, where, "padding");
            if (g.image < 1)
                throw ValueError(axis_msg(where, axis) + ": padding " + std::to_string(p) +
                                 " leaves no output (full length " + std::to_string(full) + ")");
            g.pad_before = p;
            break;
        }
    }
    return g;
}

// Settles what can be checked without tensors, so that the plan functions may index the lists and
// divide by stride and group without testing again. The checks read s_, because settings has
// already been moved from.
ConvBase::ConvBase(ConvSettings settings, std::size_t spatial, const char* where) : s_(std::move(settings)) {
    auto check_list = [&](const std::vector<std::int64_t>& v, const char* what) {
        if (v.size() != spatial)
            throw ValueError(std::string(where) + ": " + what + " needs " + std::to_string(spatial) +
                             " entries, got " + std::to_string(v.size()));
        for (const auto e : v)
            if (e < 1) throw ValueError(std::string(where) + ": " + what + " entries must be >= 1, got " + std::to_string(e));
    };
    check_list(s_.kernel, "kernel");
    check_list(s_.stride, "stride");
    check_list(s_.dilation, "dilation");
    // The amounts are looked at in Explicit mode alone, the one mode in which the axis functions
    // read them.
    if (s_.padding.mode == ConvPadding::Mode::Explicit) {
        if (s_.padding.amount.size() != spatial)
            throw ValueError(std::string(where) + ": padding needs " + std::to_string(spatial) + " entries, got " +
                             std::to_string(s_.padding.amount.size()));
        for (const auto p : s_.padding.amount)
            if (p < 0) throw ValueError(std::string(where) + ": padding must be >= 0, got " + std::to_string(p));
    }
    if (s_.group < 1) throw ValueError(std::string(where) + ": group must be >= 1, got " + std::to_string(s_.group));
    if (s_.output_channels < 1)
        throw ValueError(std::string(where) + ": output_channels must be >= 1, got " + std::to_string(s_.output_channels));
    // Makes the output channels per group a whole number; the input side is checked against the
    // weights when a plan is made.
    if (s_.output_channels % s_.group != 0)
        throw ValueError(std::string(where) + ": output_channels " + std::to_string(s_.output_channels) +
                         " is not divisible by group " + std::to_string(s_.group));
}

// ---------------------------------------------------------------- Conv2D

namespace {

Plan conv2d_plan(const ConvSettings& s, const Tensor& w, const Tensor* b, const Tensor& x, const char* where) {
    if (x.ndim() != 4) throw ValueError(std::string(where) + ": input must be [B, C, H, W], got " + shape_str(x.shape()));
    if (w.ndim() != 4) throw ValueError(std::string(where) + ": weights must be [Cout, Cin/group, kh, kw], got " + shape_str(w.shape()));
    // The second entry is copied from the weights, so the comparison says nothing about it: it is
    // tested for being at least 1 here and against the input's channels next. With group 2,
    // weights of [8, 3, 3, 3] ask for 6 input channels.
    const Shape expect_w{s.output_channels, w.dim(1), s.kernel[0], s.kernel[1]};
    if (w.shape() != expect_w || w.dim(1) < 1)
        throw ValueError(std::string(where) + ": weights of shape " + shape_str(w.shape()) + " do not fit " +
                         std::to_string(s.output_channels) + " output channels and kernel " + shape_str(s.kernel));
    if (x.dim(1) != w.dim(1) * s.group)
        throw ValueError(std::string(where) + ": input has " + std::to_string(x.dim(1)) + " channels, weights expect " +
                         std::to_string(w.dim(1) * s.group));
    check_bias(b, s.output_channels, where);
    Plan p;
    p.batch = x.dim(0);
    p.group = s.group;
    p.c_image = x.dim(1);
    // The output channels are the column side, one row of weights for each.
    p.c_other = s.output_channels;
    p.gh = conv_axis(x.dim(2), s.kernel[0], s.stride[0], s.dilation[0], s.padding, 0, where);
    p.gw = conv_axis(x.dim(3), s.kernel[1], s.stride[1], s.dilation[1], s.padding, 1, where);
    check_plan_sizes(p, p.cog(), where);
    return p;
}

Tensor conv_forward_tensor(const Plan& p, const Tensor& w, const Tensor* b, const Tensor& x, Shape out_shape) {
    // May start uninitialized because gather_product writes every element, unless the output is
    // empty.
    Tensor y = Tensor::uninitialized(std::move(out_shape));
    conv_forward(p, w.data(), b ? b->data() : nullptr, x.data(), y.data());
    return y;
}

Tensor conv_backward_tensor(const Plan& p, const Tensor& w, const Tensor& x, const Tensor& g, std::int64_t k,
                            std::int64_t out_channels) {
    if (k == 0) {
        Tensor dx = Tensor::uninitialized(x.shape());
        conv_backward_input(p, w.data(), g.data(), dx.data());
        return dx;
    }
    if (k == 1) {
        Tensor dw = Tensor::uninitialized(w.shape());
        conv_backward_weight(p, x.data(), g.data(), dw);
        return dw;
    }
    // Reached with selector 2, since check_selector ran first. This gradient needs neither the
    // weights nor the input.
    return bias_grad(g, out_channels);
}

}  // namespace

Conv2D::Conv2D(ConvSettings settings, std::string name) : ConvBase(std::move(settings), 2, "_Conv2D") {
    name_ = std::move(name);
}

Tensor Conv2D::forward(const Tensor& w, const Tensor* b, const Tensor& x) const {
    const Plan p = conv2d_plan(s_, w, b, x, "_Conv2D._forward");
    return conv_forward_tensor(p, w, b, x, Shape{p.batch, p.c_other, p.gh.out, p.gw.out});
}

Tensor Conv2D::backward(const Tensor& w, const Tensor* b, const Tensor& x, const Tensor& g, std::int64_t k) const {
    const char* where = "_Conv2D._backward";
    check_selector(k, b, where);
    const Plan p = conv2d_plan(s_, w, b, x, where);
    // Comes after the plan, which supplies the output lengths to compare with.
    check_grad(g, Shape{p.batch, p.c_other, p.gh.out, p.gw.out}, where);
    return conv_backward_tensor(p, w, x, g, k, p.c_other);
}

// ---------------------------------------------------------------- Conv1D

namespace {

Plan conv1d_plan(const ConvSettings& s, const Tensor& w, const Tensor* b, const Tensor& x, const char* where) {
    if (x.ndim() != 3) throw ValueError(std::string(where) + ": input must be [B, C, L], got " + shape_str(x.shape()));
    // The test on the number of axes comes first in each case, so that dim() is not asked for an
    // axis that a smaller tensor lacks. Both forms hold the same elements in the same order, and
    // the weight gradient takes the form it was given.
    const bool w_ok = (w.ndim() == 4 && w.dim(3) == 1) || w.ndim() == 3;
    if (!w_ok || w.dim(0) != s.output_channels || w.dim(2) != s.kernel[0] || w.dim(1) < 1)
        throw ValueError(std::string(where) + ": weights of shape " + shape_str(w.shape()) + " do not fit " +
                         std::to_string(s.output_channels) + " output channels and kernel " + shape_str(s.kernel) +
                         " ([Cout, Cin/group, k, 1] expected)");
    if (x.dim(1) != w.dim(1) * s.group)
        throw ValueError(std::string(where) + ": input has " + std::to_string(x.dim(1)) + " channels, weights expect " +
                         std::to_string(w.dim(1) * s.group));
    check_bias(b, s.output_channels, where);
    Plan p;
    p.batch = x.dim(0);
    p.group = s.group;
    p.c_image = x.dim(1);
    p.c_other = s.output_channels;
    p.gh = conv_axis(x.dim(2), s.kernel[0], s.stride[0], s.dilation[0], s.padding, 0, where);
    // The second spatial axis is a dummy of length 1 with a kernel of 1, so the plane of N columns
    // is just the output length and the 2D kernels serve unchanged.
    p.gw = AxisGeometry{1, 1, 1, 1, 1, 0};
    check_plan_sizes(p, p.cog(), where);
    return p;
}

}  // namespace

Conv1D::Conv1D(ConvSettings settings, std::string name) : ConvBase(std::move(settings), 1, "_Conv1D") {
    name_ = std::move(name);
}

Tensor Conv1D::forward(const Tensor& w, const Tensor* b, const Tensor& x) const {
    const Plan p = conv1d_plan(s_, w, b, x, "_Conv1D._forward");
    // Leaves out the dummy width of 1, which does not change the number of elements or their
    // order.
    return conv_forward_tensor(p, w, b, x, Shape{p.batch, p.c_other, p.gh.out});
}

Tensor Conv1D::backward(const Tensor& w, const Tensor* b, const Tensor& x, const Tensor& g, std::int64_t k) const {
    const char* where = "_Conv1D._backward";
    check_selector(k, b, where);
    const Plan p = conv1d_plan(s_, w, b, x, where);
    check_grad(g, Shape{p.batch, p.c_other, p.gh.out}, where);
    return conv_backward_tensor(p, w, x, g, k, p.c_other);
}

// ---------------------------------------------------------------- ConvT2D

namespace {

TPlan convt_plan(const ConvSettings& s, const Tensor& w, const Tensor* b, const Tensor& x, const char* where) {
    if (x.ndim() != 4) throw ValueError(std::string(where) + ": input must be [B, C, H, W], got " + shape_str(x.shape()));
    // Here the first weight axis is the input channels and the second the output channels per
    // group: weights of [6, 4, 3, 3] with group 2 take 6 channels and give 8.
    if (w.ndim() != 4 || w.dim(0) < 1 || w.dim(1) * s.group != s.output_channels || w.dim(2) != s.kernel[0] ||
        w.dim(3) != s.kernel[1])
        throw ValueError(std::string(where) + ": weights of shape " + shape_str(w.shape()) +
                         " do not fit [Cin, Cout/group, kh, kw] with Cout " + std::to_string(s.output_channels) +
                         ", group " + std::to_string(s.group) + " and kernel " + shape_str(s.kernel));
    // Without this, the input channels per group would be rounded down and the last rows of the
    // weights left out.
    if (w.dim(0) % s.group != 0)
        throw ValueError(std::string(where) + ": input channels " + std::to_string(w.dim(0)) +
                         " are not divisible by group " + std::to_string(s.group));
    if (x.dim(1) != w.dim(0))
        throw ValueError(std::string(where) + ": input has " + std::to_string(x.dim(1)) + " channels, weights expect " +
                         std::to_string(w.dim(0)));
    check_bias(b, s.output_channels, where);
    TPlan p;
    p.batch = x.dim(0);
    p.group = s.group;
    // Image and column sides are exchanged against conv2d_plan: the output is the image and the
    // input holds the columns.
    p.c_image = s.output_channels;
    p.c_other = x.dim(1);
    p.gh = conv_transpose_axis(x.dim(2), s.kernel[0], s.stride[0], s.dilation[0], s.padding, 0, where);
    p.gw = conv_transpose_axis(x.dim(3), s.kernel[1], s.stride[1], s.dilation[1], s.padding, 1, where);
    check_plan_sizes(p, p.cin_g(), where);
    return p;
}

}  // namespace

ConvT2D::ConvT2D(ConvSettings settings, std::string name) : ConvBase(std::move(settings), 2, "_ConvT2D") {
    name_ = std::move(name);
}

Tensor ConvT2D::forward(const Tensor& w, const Tensor* b, const Tensor& x) const {
    const TPlan p = convt_plan(s_, w, b, x, "_ConvT2D._forward");
    // The output lengths are the image lengths of the plan, not its out fields, which hold the
    // input's height and width.
    Tensor y = Tensor::uninitialized(Shape{p.batch, p.c_image, p.gh.image, p.gw.image});
    convt_forward(p, w.data(), b ? b->data() : nullptr, x.data(), y.data());
    return y;
}

Tensor ConvT2D::backward(const Tensor& w, const Tensor* b, const Tensor& x, const Tensor& g, std::int64_t k) const {
    const char* where = "_ConvT2D._backward";
    check_selector(k, b, where);
    const TPlan p = convt_plan(s_, w, b, x, where);
    check_grad(g, Shape{p.batch, p.c_image, p.gh.image, p.gw.image}, where);
    if (k == 0) {
        Tensor dx = Tensor::uninitialized(x.shape());
        convt_backward_input(p, w.data(), g.data(), dx.data());
        return dx;
    }
    if (k == 1) {
        Tensor dw = Tensor::uninitialized(w.shape());
        convt_backward_weight(p, x.data(), g.data(), dw);
        return dw;
    }
    // The bias belongs to the output channels, which are the image side in this plan.
    return bias_grad(g, p.c_image);
}

}  // namespace tarvel
