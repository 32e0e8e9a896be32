/*
 * Changes tensors in place through elementwise operations, fills and copies, and tests them for
 * zero elements. One-element operands go to the scalar overload, and addition into a tensor known
 * to hold zeros takes a shorter path that does not read it. That path has to match the general
 * loop, where 0 + -0 is +0, which is why several helpers add 0.0 to values. write_plus_zero leaves
 * the version to its callers, and fill_ sets the zeros mark only after its bump, since a bump ends
 * the mark.
 */
#include "tarvel/inplace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "elementwise_impl.h"
#include "tarvel/errors.h"
#include "tarvel/parallel.h"
#include "tarvel/shape.h"

namespace tarvel {

namespace {
template <class F>
void apply_scalar(double* t, double y, std::int64_t n) {
    parallel_for(n, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) t[j] = F::apply(t[j], y);
    }, detail::kGrain<F>);
}
// o may be t itself: each element is read from its own position before that position is written.
template <class F>
void apply_same(double* t, const double* o, std::int64_t n) {
    parallel_for(n, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) t[j] = F::apply(t[j], o[j]);
    }, detail::kGrain<F>);
}

// -0.0 == 0.0 is true, so only the sign bit tells them apart.
bool is_plus_zero(double v) { return v == 0.0 && !std::signbit(v); }

// Adding into known zeros: the sums are those of the general loop with t = +0 (so -0 becomes +0), but t is
// only written, not read, and a fresh block's pages are made by the one write. (A number is a fill with
// +0 + o, which writes nothing for +0.)
void write_plus_zero(Tensor& t, const Tensor& o) {
    double* d = t.data();
    const double* s = o.data();
    parallel_for(t.size(), [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) d[j] = 0.0 + s[j];
    });
}

void add_into_zeros(Tensor& t, const Tensor& o) {
    write_plus_zero(t, o);
    t.bump_version();
}
}  // namespace

void binary_inplace(Tensor& t, const Tensor& o, BinaryOp op, const char* where) {
    if (o.size() == 1) {
        // The value is passed as a copy, so it stays fixed during the loop even when o is t
        // itself.
        binary_inplace(t, o[0], op);
        return;
    }
    if (o.shape() != t.shape())
        throw ValueError(std::string(where) + ": operand of shape " + shape_str(o.shape()) +
                         " does not match the receiver's shape " + shape_str(t.shape()) +
                         " (a one-element operand or the exact shape is required)");
    if (op == BinaryOp::Add && t.known_zeros()) {
        add_into_zeros(t, o);
        return;
    }
    detail::dispatch_binary(op, [&](auto f) { apply_same<decltype(f)>(t.data(), o.data(), t.size()); });
    t.bump_version();
}

void binary_inplace(Tensor& t, double o, BinaryOp op) {
    if (op == BinaryOp::Add && t.known_zeros()) {
        // 0.0 + o turns -0 into +0, which lets fill_ skip the write.
        fill_(t, 0.0 + o);
        return;
    }
    detail::dispatch_binary(op, [&](auto f) { apply_scalar<decltype(f)>(t.data(), o, t.size()); });
    t.bump_version();
}

Tensor plus_zero(const Tensor& o) {
    Tensor out = Tensor::uninitialized(o.shape());
    write_plus_zero(out, o);
    return out;
}

void plus_zero_(Tensor& t) {
    double* d = t.data();
    parallel_for(t.size(), [&](std::int64_t b, std::int64_t e) {
        constexpr std::int64_t kChunk = 256;
        for (std::int64_t c = b; c < e; c += kChunk) {
            const std::int64_t end = std::min(e, c + kChunk);
            std::uint64_t zero = 0;  // any zero of either sign: an or of compares, which vectorises
            for (std::int64_t j = c; j < end; ++j) zero |= static_cast<std::uint64_t>(d[j] == 0.0);
            // A chunk without zeros is only read. Where one is found the whole chunk can be
            // rewritten, because adding 0.0 leaves other values as they are.
            if (zero)
                for (std::int64_t j = c; j < end; ++j) d[j] = 0.0 + d[j];
        }
    });
    t.bump_version();
}

void assign_plus_zero_(Tensor& t, const Tensor& o) {
    if (o.shape() != t.shape())
        throw ValueError("add_: operand of shape " + shape_str(o.shape()) + " does not match the receiver's shape " +
                         shape_str(t.shape()));
    // The old values of t play no part as an addend, so t given as its own operand is not doubled
    // but only has its -0 made +0.
    if (&t != &o) write_plus_zero(t, o);
    else plus_zero_(t);
    t.bump_version();
}

// True tells the caller that o was moved into t and must not be read as the operand any more;
// false means an ordinary add_. The shapes must match for the move, since a one-element o has to
// be spread over t.
bool add_or_take_(Tensor& t, Tensor& o) {
    if (&t != &o && t.known_zeros() && t.shape() == o.shape()) {
        t.assign(std::move(o));  // bumps t's version: no longer known zeros
        o.bump_version();
        plus_zero_(t);
        return true;
    }
    add_(t, o);
    return false;
}

void fill_(Tensor& t, double v) {
    if (is_plus_zero(v) && t.known_zeros()) {  // nothing to write (a fresh block keeps its pages unmade)
        t.bump_version();
        t.mark_zeros();
        return;
    }
    double* d = t.data();
    parallel_for(t.size(), [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) d[j] = v;
    });
    t.bump_version();
    if (is_plus_zero(v)) t.mark_zeros();
}

void fill_(Tensor& t, const Tensor& v) {
    if (v.size() != 1)
        throw ValueError("fill_: the value must have one element, got shape " + shape_str(v.shape()));
    fill_(t, v[0]);
}

void reshape_(Tensor& t, const Shape& shape) { t.reshape_inplace(shape); }

void overwrite_(Tensor& t, const Tensor& src) {
    if (src.size() != t.size())
        throw ValueError("overwrite_: " + std::to_string(src.size()) + " values for a tensor of " +
                         std::to_string(t.size()));
    if (&src == &t) return;
    // The sizes match but the shapes may not, so values are copied flat and t then takes src's
    // shape.
    if (t.size()) std::memcpy(t.data(), src.data(), static_cast<std::size_t>(t.size()) * sizeof(double));
    t.reshape_inplace(src.shape());
}

void transpose_(Tensor& t, const std::vector<std::int64_t>& dims) { overwrite_(t, transpose(t, dims)); }

void squeeze_(Tensor& t, std::int64_t axis) { t.reshape_inplace(squeezed_shape(t.shape(), axis, "squeeze_")); }

namespace {
Shape without_ones(const Shape& s) {
    Shape out;
    for (const auto d : s)
        if (d != 1) out.push_back(d);
    return out;
}
}  // namespace

void copyTensor(const Tensor& src, Tensor& dst) {
    if (&src == &dst) return;
    // {1, 3, 4} fits {3, 1, 4}, as both reduce to {3, 4}, but {4, 3} does not fit. Equal
    // reductions mean equal counts in the same order, so a flat copy will do and dst keeps its own
    // shape.
    if (without_ones(src.shape()) != without_ones(dst.shape()))
        throw ValueError("copyTensor: source shape " + shape_str(src.shape()) + " does not fit destination shape " +
                         shape_str(dst.shape()));
    const double* s = src.data();
    double* d = dst.data();
    parallel_for(dst.size(), [&](std::int64_t b, std::int64_t e) {
        std::memcpy(d + b, s + b, static_cast<std::size_t>(e - b) * sizeof(double));
    });
    dst.bump_version();
}

// True for an empty tensor; NaN compares unequal to 0 and so counts as non-zero.
bool all(const Tensor& t) {
    const double* d = t.data();
    for (std::int64_t i = 0; i < t.size(); ++i)
        if (d[i] == 0.0) return false;
    return true;
}

// False for an empty tensor, and -0 counts as zero.
bool any(const Tensor& t) {
    const double* d = t.data();
    for (std::int64_t i = 0; i < t.size(); ++i)
        if (d[i] != 0.0) return true;
    return false;
}

}  // namespace tarvel
