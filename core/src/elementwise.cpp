/*
 * Applies arithmetic, comparison and math functions to tensors element by element, splitting the
 * work through parallel_for. An operation code is turned into a functor type by the detail
 * dispatchers, so the choice is made once per call and not once per element. Two-tensor operations
 * try flat loops for equal shapes and single-element operands first, and fall back to a broadcast
 * plan that make_plan builds and run_plan walks. Unary operations go to the vector math library
 * where it has a matching function. Results are allocated uninitialized, so each loop has to write
 * every output element.
 */
#include "tarvel/elementwise.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "elementwise_impl.h"
#include "tarvel/broadcast.h"
#include "tarvel/errors.h"
#include "tarvel/parallel.h"
#include "vecmath.h"

namespace tarvel {

namespace {

using detail::Bin;
using detail::Un;

// Operand strides of a broadcast, with length-1 axes dropped and mergeable axes merged, so the common
// cases (same shape, scalar, row or column vectors) become one or two flat loops.
struct Plan {
    int nd = 0;
    // Strides count elements, not bytes. A stride of 0 makes an operand reread the same element
    // along that axis, which is how broadcasting is expressed.
    std::array<std::int64_t, kMaxDims> dims{}, sa{}, sb{};
    std::int64_t total = 1;
};

// Works in two passes: first the strides of each operand on every output axis, then the merging of
// neighbours. For output {2, 3, 4} with a {2, 3, 4} and b {4}, the strides are 12, 4, 1 and 0, 0,
// 1. The first two axes merge, leaving dims {6, 4} with strides {4, 1} for a and {0, 1} for b.
Plan make_plan(const Shape& out, const Shape& a, const Shape& b) {
    Plan p;
    const std::size_t n = out.size();
    std::int64_t stride_a = 1, stride_b = 1;
    std::array<std::int64_t, kMaxDims> full_a{}, full_b{};
    // Goes from the last axis to the first because shapes align on the right and strides grow in
    // that direction. Leading axes an operand lacks keep stride 0.
    for (std::size_t i = n; i-- > 0;) {
        const std::size_t off_a = n - a.size(), off_b = n - b.size();
        std::int64_t ka = 0, kb = 0;
        if (i >= off_a) {
            const std::int64_t d = a[i - off_a];
            if (d != 1) ka = stride_a;
            stride_a *= d;
        }
        if (i >= off_b) {
            const std::int64_t d = b[i - off_b];
            if (d != 1) kb = stride_b;
            stride_b *= d;
        }
        full_a[i] = ka;
        full_b[i] = kb;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t d = out[i];
        p.total *= d;
        if (d == 1) continue;
        if (p.nd > 0) {
            const int q = p.nd - 1;
            // An axis can join the one before it only if, for both operands, one outer step equals
            // a full run over the inner axis. The merged axis then takes the inner strides.
            if (p.sa[q] == full_a[i] * d && p.sb[q] == full_b[i] * d) {
                p.dims[q] *= d;
                p.sa[q] = full_a[i];
                p.sb[q] = full_b[i];
                continue;
            }
        }
        p.dims[p.nd] = d;
        p.sa[p.nd] = full_a[i];
        p.sb[p.nd] = full_b[i];
        ++p.nd;
    }
    // With every axis dropped, one axis of length 1 is put back, since run_plan always reads the
    // last axis.
    if (p.nd == 0) {
        p.nd = 1;
        p.dims[0] = 1;
    }
    return p;
}

template <class F>
inline void inner_loop(const double* pa, std::int64_t ia, const double* pb, std::int64_t ib, double* o,
                       std::int64_t n) {
    // Separate loops for strides 1 and 0 give the compiler contiguous access and load a repeated
    // operand once. The last branch accepts any strides, including 0 for both.
    if (ia == 1 && ib == 1) {
        for (std::int64_t j = 0; j < n; ++j) o[j] = F::apply(pa[j], pb[j]);
    } else if (ia == 1 && ib == 0) {
        const double y = pb[0];
        for (std::int64_t j = 0; j < n; ++j) o[j] = F::apply(pa[j], y);
    } else if (ia == 0 && ib == 1) {
        const double x = pa[0];
        for (std::int64_t j = 0; j < n; ++j) o[j] = F::apply(x, pb[j]);
    } else {
        for (std::int64_t j = 0; j < n; ++j) o[j] = F::apply(pa[j * ia], pb[j * ib]);
    }
}

template <class F>
void run_plan(const Plan& p, const double* A, const double* B, double* O) {
    // Must come first: an empty inner axis would otherwise be a zero divisor below.
    if (p.total == 0) return;
    const int last = p.nd - 1;
    const std::int64_t inner = p.dims[last], ia = p.sa[last], ib = p.sb[last];
    if (p.nd == 1) {
        parallel_for(inner, [&](std::int64_t b, std::int64_t e) { inner_loop<F>(A + b * ia, ia, B + b * ib, ib, O + b, e - b); },
                     detail::kGrain<F>);
        return;
    }
    const std::int64_t rows = p.total / inner;
    // Converts the grain from elements to rows, rounding up so it is at least 1. A grain of 1000
    // with rows of 300 elements would give 4.
    const std::int64_t row_threshold = (detail::kGrain<F> + inner - 1) / inner;
    parallel_for(
        rows,
        [&](std::int64_t r0, std::int64_t r1) {
            // Each chunk starts at an arbitrary row, so it rebuilds the outer indices and operand
            // offsets from r0. With outer dims {2, 3}, row 4 becomes indices 1 and 1. These
            // variables are local to the chunk, so threads share no counters.
            std::array<std::int64_t, kMaxDims> idx{};
            std::int64_t oa = 0, ob = 0, rem = r0;
            for (int ax = last - 1; ax >= 0; --ax) {
                idx[ax] = rem % p.dims[ax];
                rem /= p.dims[ax];
                oa += idx[ax] * p.sa[ax];
                ob += idx[ax] * p.sb[ax];
            }
            for (std::int64_t r = r0; r < r1; ++r) {
                inner_loop<F>(A + oa, ia, B + ob, ib, O + r * inner, inner);
                // Advances like an odometer: step the innermost outer axis, and if it wraps, take
                // back its whole extent and carry to the next axis out. This avoids repeating the
                // divisions for each row.
                for (int ax = last - 1; ax >= 0; --ax) {
                    oa += p.sa[ax];
                    ob += p.sb[ax];
                    if (++idx[ax] < p.dims[ax]) break;
                    oa -= p.sa[ax] * p.dims[ax];
                    ob -= p.sb[ax] * p.dims[ax];
                    idx[ax] = 0;
                }
            }
        },
        row_threshold);
}

// The scalar arrives by value, so the loop doesn't reread it through a pointer that might overlap
// the output. The left version keeps the operand order, which matters for subtraction, division
// and powers.
template <class F>
void run_flat_scalar_right(const double* A, double y, double* O, std::int64_t n) {
    parallel_for(n, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) O[j] = F::apply(A[j], y);
    }, detail::kGrain<F>);
}
template <class F>
void run_flat_scalar_left(double x, const double* B, double* O, std::int64_t n) {
    parallel_for(n, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) O[j] = F::apply(x, B[j]);
    }, detail::kGrain<F>);
}
template <class F>
void run_flat(const double* A, const double* B, double* O, std::int64_t n) {
    parallel_for(n, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) O[j] = F::apply(A[j], B[j]);
    }, detail::kGrain<F>);
}

}  // namespace

// binary passes this name to broadcast_shapes to label the operation. Some names differ from their
// enumerators, such as "mult" and "element_pow". Without a default case, compilers can warn about
// an enumerator left out; the final return covers values outside the enum.
const char* binary_name(BinaryOp op) {
    switch (op) {
        case BinaryOp::Add: return "add";
        case BinaryOp::Sub: return "sub";
        case BinaryOp::Mul: return "mult";
        case BinaryOp::Div: return "div";
        case BinaryOp::Pow: return "element_pow";
        case BinaryOp::Maximum: return "maximum";
        case BinaryOp::Minimum: return "minimum";
        case BinaryOp::Equal: return "equal";
        case BinaryOp::NotEqual: return "not_equal";
        case BinaryOp::Less: return "less";
        case BinaryOp::Greater: return "greater";
        case BinaryOp::LessEqual: return "less_equal";
        case BinaryOp::GreaterEqual: return "greater_equal";
        case BinaryOp::LogicalAnd: return "logical_and";
        case BinaryOp::LogicalOr: return "logical_or";
        case BinaryOp::LogicalXor: return "logical_xor";
    }
    return "binary";
}

const char* unary_name(UnaryOp op) {
    switch (op) {
        case UnaryOp::Neg: return "neg";
        case UnaryOp::Sqr: return "sqr";
        case UnaryOp::Exp: return "exp";
        case UnaryOp::Log: return "log";
        case UnaryOp::Sqrt: return "sqrt";
        case UnaryOp::Abs: return "abs";
        case UnaryOp::Sin: return "sin";
        case UnaryOp::Cos: return "cos";
        case UnaryOp::Tan: return "tan";
        case UnaryOp::Sinh: return "sinh";
        case UnaryOp::Cosh: return "cosh";
        case UnaryOp::Tanh: return "tanh";
        case UnaryOp::Acos: return "acos";
        case UnaryOp::Asin: return "asin";
        case UnaryOp::Atan: return "atan";
        case UnaryOp::Reciprocal: return "reciprocal";
        case UnaryOp::Sign: return "sign";
        case UnaryOp::Floor: return "floor";
        case UnaryOp::Ceil: return "ceil";
        case UnaryOp::Round: return "round";
        case UnaryOp::LogicalNot: return "logical_not";
        case UnaryOp::IsFinite: return "isfinite";
        case UnaryOp::IsInf: return "isinf";
        case UnaryOp::IsNan: return "isnan";
        case UnaryOp::IsNegInf: return "isneginf";
        case UnaryOp::IsPosInf: return "isposinf";
    }
    return "unary";
}

Tensor binary(const Tensor& a, const Tensor& b, BinaryOp op) {
    const Shape& sa = a.shape();
    const Shape& sb = b.shape();
    if (sa == sb) {
        Tensor out = Tensor::uninitialized(sa);
        detail::dispatch_binary(op, [&](auto f) { run_flat<decltype(f)>(a.data(), b.data(), out.data(), out.size()); });
        return out;
    }
    Shape shape = broadcast_shapes(sa, sb, binary_name(op));
    // Having one element isn't enough: {4} with {1, 1, 1} broadcasts to {1, 1, 4}, which has more
    // axes than a. Only when the result keeps a's shape can this path be used; other cases reach
    // the plan.
    if (b.size() == 1 && shape == sa) {
        Tensor out = Tensor::uninitialized(std::move(shape));
        const double y = b[0];
        detail::dispatch_binary(op, [&](auto f) { run_flat_scalar_right<decltype(f)>(a.data(), y, out.data(), out.size()); });
        return out;
    }
    if (a.size() == 1 && shape == sb) {
        Tensor out = Tensor::uninitialized(std::move(shape));
        const double x = a[0];
        detail::dispatch_binary(op, [&](auto f) { run_flat_scalar_left<decltype(f)>(x, b.data(), out.data(), out.size()); });
        return out;
    }
    // The plan has to be built before shape is moved into the output tensor.
    const Plan plan = make_plan(shape, sa, sb);
    Tensor out = Tensor::uninitialized(std::move(shape));
    detail::dispatch_binary(op, [&](auto f) { run_plan<decltype(f)>(plan, a.data(), b.data(), out.data()); });
    return out;
}

Tensor binary(const Tensor& a, double b, BinaryOp op) {
    Tensor out = Tensor::uninitialized(a.shape());
    detail::dispatch_binary(op, [&](auto f) { run_flat_scalar_right<decltype(f)>(a.data(), b, out.data(), out.size()); });
    return out;
}

Tensor binary(double a, const Tensor& b, BinaryOp op) {
    Tensor out = Tensor::uninitialized(b.shape());
    detail::dispatch_binary(op, [&](auto f) { run_flat_scalar_left<decltype(f)>(a, b.data(), out.data(), out.size()); });
    return out;
}

namespace {
// Element j is read before it is written and no other element is touched, so A and O may be the
// same buffer, as unary_inplace requires.
template <class F>
void run_unary(const double* A, double* O, std::int64_t n) {
    parallel_for(n, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) O[j] = F::apply(A[j]);
    });
}

// The vector library's function for op, if it has one.
std::optional<vecmath::Fn> vector_fn(UnaryOp op) noexcept {
    // An empty result sends the operation to the scalar functors in run_unary_op. An operation
    // added here bypasses its functor entirely.
    switch (op) {
        case UnaryOp::Exp: return vecmath::Fn::Exp;
        case UnaryOp::Log: return vecmath::Fn::Log;
        case UnaryOp::Sin: return vecmath::Fn::Sin;
        case UnaryOp::Cos: return vecmath::Fn::Cos;
        case UnaryOp::Tan: return vecmath::Fn::Tan;
        case UnaryOp::Sinh: return vecmath::Fn::Sinh;
        case UnaryOp::Cosh: return vecmath::Fn::Cosh;
        case UnaryOp::Tanh: return vecmath::Fn::Tanh;
        case UnaryOp::Acos: return vecmath::Fn::Acos;
        case UnaryOp::Asin: return vecmath::Fn::Asin;
        case UnaryOp::Atan: return vecmath::Fn::Atan;
        default: return std::nullopt;
    }
}

void run_unary_op(UnaryOp op, const double* A, double* O, std::int64_t n) {
    if (const auto f = vector_fn(op)) {
        vecmath::parallel_map(*f, A, O, n);
        return;
    }
    detail::dispatch_unary(op, [&](auto f) { run_unary<decltype(f)>(A, O, n); });
}
}  // namespace

Tensor unary(const Tensor& a, UnaryOp op) {
    Tensor out = Tensor::uninitialized(a.shape());
    run_unary_op(op, a.data(), out.data(), a.size());
    return out;
}

// Overwrites the elements through the same pointer for input and output, then bumps the version,
// even when the tensor has no elements.
void unary_inplace(Tensor& a, UnaryOp op) {
    run_unary_op(op, a.data(), a.data(), a.size());
    a.bump_version();
}

// Computes g / cosh(x)^2, since the derivative of tanh is 1 / cosh^2. Equal shapes take a shortcut
// that needs one result buffer and squares and divides in a single pass; different shapes go
// through binary so that they broadcast. For large x the square overflows to infinity and a finite
// g gives 0: at x = 400, cosh is about 2.6e173.
Tensor tanh_grad(const Tensor& g, const Tensor& x) {
    if (g.shape() != x.shape()) return binary(g, unary(unary(x, UnaryOp::Cosh), UnaryOp::Sqr), BinaryOp::Div);
    Tensor out = unary(x, UnaryOp::Cosh);
    double* o = out.data();
    const double* gd = g.data();
    parallel_for(out.size(), [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) {
            // The output still holds cosh(x) here, so it must be read before the slot is
            // overwritten.
            const double c = o[j];
            o[j] = gd[j] / (c * c);  // each step rounded as the three passes round it
        }
    });
    return out;
}

// Exponents 2, 1 and -1 are matched exactly and skip the general power function. For 1 no
// elementwise loop runs at all.
Tensor pow(const Tensor& a, double p) {
    if (p == 2.0) return unary(a, UnaryOp::Sqr);
    if (p == 1.0) return a;
    if (p == -1.0) return unary(a, UnaryOp::Reciprocal);
    return binary(a, p, BinaryOp::Pow);
}

Tensor clamp(const Tensor& a, double lo, double hi) {
    if (lo > hi)
        throw ValueError("clamp: lower bound " + std::to_string(lo) + " is above upper bound " + std::to_string(hi));
    Tensor out = Tensor::uninitialized(a.shape());
    const double* A = a.data();
    double* O = out.data();
    parallel_for(a.size(), [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) {
            const double x = A[j];
            // NaN elements pass through, because both comparisons are false for them. A NaN bound
            // also gets past the check above and then limits nothing on its side.
            O[j] = x < lo ? lo : (x > hi ? hi : x);
        }
    });
    return out;
}

namespace {
template <bool Upper>
Tensor triangle(const Tensor& a, std::int64_t k, const char* where) {
    if (a.ndim() < 2)
        throw ValueError(std::string(where) + ": needs at least 2 axes, got shape " + shape_str(a.shape()));
    const std::int64_t rows = a.dim(-2), cols = a.dim(-1);
    // The guard avoids dividing by zero when either of the last two axes is empty. A {2, 3, 4}
    // tensor holds 24 / 12 = 2 matrices, so 6 rows are shared out below.
    const std::int64_t mats = rows * cols == 0 ? 0 : a.size() / (rows * cols);
    Tensor out = Tensor::uninitialized(a.shape());
    const double* A = a.data();
    double* O = out.data();
    // Rows of all matrices form one range, so a chunk may cross from one matrix to the next. The
    // threshold is turned from elements into rows, with a separate case for zero columns to avoid
    // dividing by zero.
    parallel_for(
        mats * rows,
        [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t r = b; r < e; ++r) {
                // The row number within its own matrix: with 3 rows each, overall row 4 is row 1
                // of the second matrix.
                const std::int64_t row = r % rows;
                const double* src = A + r * cols;
                double* dst = O + r * cols;
                for (std::int64_t c = 0; c < cols; ++c) {
                    // Positive k moves the boundary right. For row 1 of a 4-column matrix, the
                    // upper triangle keeps columns 1 to 3 with k = 0 and columns 2 and 3 with k =
                    // 1.
                    const bool keep = Upper ? (c - row >= k) : (c - row <= k);
                    dst[c] = keep ? src[c] : 0.0;
                }
            }
        },
        cols ? (kParallelThreshold + cols - 1) / cols : kParallelThreshold);
    return out;
}
}  // namespace

Tensor triu(const Tensor& a, std::int64_t k) { return triangle<true>(a, k, "triu"); }
Tensor tril(const Tensor& a, std::int64_t k) { return triangle<false>(a, k, "tril"); }

// Returns one row per nonzero element, in row-major order, holding its index on each axis as
// doubles. A first pass counts the rows so the output can be sized exactly. Both passes must agree
// on what is nonzero, or the writes would not match the allocation; NaN counts as nonzero in both.
Tensor nonzero(const Tensor& a) {
    const double* A = a.data();
    const std::int64_t n = a.size();
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < n; ++i) count += A[i] != 0.0;
    const std::int64_t nd = a.ndim();
    Tensor out = Tensor::uninitialized({count, nd});
    double* O = out.data();
    const Shape strides = row_major_strides(a.shape());
    for (std::int64_t i = 0; i < n; ++i) {
        if (A[i] == 0.0) continue;
        // Peels off one index per axis by dividing by its stride. In shape {2, 3} the strides are
        // 3 and 1, so flat index 5 gives 1 with remainder 2, then 2. An empty tensor never gets
        // here, so no stride is zero.
        std::int64_t rem = i;
        for (std::int64_t ax = 0; ax < nd; ++ax) {
            *O++ = static_cast<double>(rem / strides[ax]);
            rem %= strides[ax];
        }
    }
    return out;
}

}  // namespace tarvel
