/*
 * Renders a tensor as nested brackets, in full or with the middle of long axes left out. Elements
 * are first formatted into a flat row-major list while the widest is measured; only then can the
 * recursive writers pad each one to that width and keep columns aligned. A position counter passed
 * by reference through the recursion ties each written slot to its list entry.
 */
#include "tarvel/print.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "tarvel/errors.h"

namespace tarvel {

namespace {

std::string number(double x, int precision) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    // Switching to exponent form at 1e16 bounds the length: a sign, 16 digits, a point and 17
    // decimals make 35 characters, well within the buffer.
    const char* fmt = std::fabs(x) >= 1e16 ? "%.*e" : "%.*f";
    std::snprintf(buf, sizeof buf, fmt, precision, x);
    return buf;
}

// pos advances across sibling calls, so each innermost row continues where the last one stopped.
void emit(const std::vector<std::string>& items, const Shape& shape, std::size_t dim, std::int64_t& pos,
          std::size_t width, std::string& out) {
    const std::size_t nd = shape.size();
    out += '[';
    const std::int64_t len = shape[dim];
    if (dim + 1 == nd) {
        for (std::int64_t i = 0; i < len; ++i) {
            if (i) out += ", ";
            const std::string& s = items[static_cast<std::size_t>(pos++)];
            out.append(width - s.size(), ' ');
            out += s;
        }
    } else {
        // Rows are separated by one newline, larger blocks by a blank line. In a 3-D tensor, axis
        // 0 has two axes below it and gets two newlines, axis 1 gets one. The dim + 1 spaces line
        // up with the brackets already open.
        const std::size_t newlines = nd - dim - 1 >= 2 ? 2 : 1;
        for (std::int64_t i = 0; i < len; ++i) {
            if (i) {
                out += ',';
                out.append(newlines, '\n');
                out.append(dim + 1, ' ');
            }
            emit(items, shape, dim + 1, pos, width, out);
        }
    }
    out += ']';
}

// The positions shown along one axis: all of them, or the first and last `edge` around a gap (-1).
std::vector<std::int64_t> shown(std::int64_t len, std::int64_t edge, bool summarise) {
    std::vector<std::int64_t> idx;
    // With edge 3, length 6 is shown whole, while length 7 gives 0, 1, 2, -1, 4, 5, 6.
    if (!summarise || len <= 2 * edge) {
        for (std::int64_t i = 0; i < len; ++i) idx.push_back(i);
        return idx;
    }
    for (std::int64_t i = 0; i < edge; ++i) idx.push_back(i);
    idx.push_back(-1);
    for (std::int64_t i = len - edge; i < len; ++i) idx.push_back(i);
    return idx;
}

// Holds the tensor by reference, so it must not outlive it. collect has to run before emit, which
// relies on items and width.
struct Summary {
    const Tensor& t;
    std::vector<std::vector<std::int64_t>> axes;  // shown positions per axis
    Shape strides;
    std::vector<std::string> items;               // formatted shown elements, row-major
    std::size_t width = 0;

    void collect(std::size_t dim, std::int64_t offset, int precision) {
        for (const std::int64_t i : axes[dim]) {
            // A gap stores no item, and emit likewise writes its dots without advancing pos, which
            // keeps the two walks in step.
            if (i < 0) continue;
            // Strides turn the shown positions into flat offsets, so hidden elements are not
            // visited.
            const std::int64_t off = offset + i * strides[dim];
            if (dim + 1 == axes.size()) {
                items.push_back(number(t[off], precision));
                width = std::max(width, items.back().size());
            } else {
                collect(dim + 1, off, precision);
            }
        }
    }

    void emit(std::size_t dim, std::size_t& pos, std::string& out) const {
        const std::size_t nd = axes.size();
        out += '[';
        bool first = true;
        for (const std::int64_t i : axes[dim]) {
            if (!first) {
                out += ',';
                if (dim + 1 == nd) {
                    out += ' ';
                } else {
                    out.append(nd - dim - 1 >= 2 ? 2 : 1, '\n');
                    out.append(dim + 1, ' ');
                }
            }
            first = false;
            if (i < 0) {
                out += "...";
            } else if (dim + 1 == nd) {
                const std::string& s = items[pos++];
                out.append(width - s.size(), ' ');
                out += s;
            } else {
                emit(dim + 1, pos, out);
            }
        }
        out += ']';
    }
};

}  // namespace

// Tensors up to the threshold are printed in full; above it, each axis longer than 6 keeps its
// first and last 3 positions.
std::string tensor_summary(const Tensor& t, int precision, std::int64_t threshold) {
    if (t.size() <= threshold) return tensor_print(t, precision);
    if (precision < 0 || precision > 17)
        throw ValueError("tensor_print: precision must lie in [0, 17], got " + std::to_string(precision));
    Summary s{t, {}, row_major_strides(t.shape()), {}, 0};
    for (const std::int64_t len : t.shape()) s.axes.push_back(shown(len, 3, true));
    s.collect(0, 0, precision);
    std::string out;
    std::size_t pos = 0;
    s.emit(0, pos, out);
    return out;
}

std::string tensor_print(const Tensor& t, int precision) {
    if (precision < 0 || precision > 17)
        throw ValueError("tensor_print: precision must lie in [0, 17], got " + std::to_string(precision));
    // An empty tensor prints as one pair of brackets, whatever its shape.
    if (t.size() == 0) return "[]";
    std::vector<std::string> items;
    items.reserve(static_cast<std::size_t>(t.size()));
    std::size_t width = 0;
    for (std::int64_t i = 0; i < t.size(); ++i) {
        items.push_back(number(t[i], precision));
        if (items.back().size() > width) width = items.back().size();
    }
    std::string out;
    std::int64_t pos = 0;
    emit(items, t.shape(), 0, pos, width, out);
    return out;
}

}  // namespace tarvel
