#include "tarvel/print.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "tarvel/errors.h"

namespace tarvel {

namespace {

std::string number(double x, int precision) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    const char* fmt = std::fabs(x) >= 1e16 ? "%.*e" : "%.*f";
    std::snprintf(buf, sizeof buf, fmt, precision, x);
    return buf;
}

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

}  // namespace

std::string tensor_print(const Tensor& t, int precision) {
    if (precision < 0 || precision > 17)
        throw ValueError("tensor_print: precision must lie in [0, 17], got " + std::to_string(precision));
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
