#pragma once
// Internal to the library: the variables of a program, each read once for one run.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "lattira/types.hpp"

namespace lattira {

// The value of every variable that the operations' parameters are bound to, read once when made: every
// operation of one run sees one value of each variable, even while another thread sets it.
class VarValues {
public:
    explicit VarValues(const std::vector<Op>& ops) {
        for (const Op& op : ops)
            for (int i = 0; i < 3; ++i)
                if (const Var* v = op.var_ptr(i)) values_.emplace_back(v, 0.0);
        if (values_.empty()) return;
        std::sort(values_.begin(), values_.end());
        values_.erase(std::unique(values_.begin(), values_.end(),
                                  [](const Entry& a, const Entry& b) { return a.first == b.first; }),
                      values_.end());
        for (auto& [v, x] : values_) x = v->get();
    }

    double param(const Op& op, int i) const {
        const Var* v = op.var_ptr(i);
        if (!v) return op.param(i);
        return std::lower_bound(values_.begin(), values_.end(), Entry{v, 0.0},
                                [](const Entry& a, const Entry& b) { return a.first < b.first; })->second;
    }

    std::array<double, 3> params(const Op& op) const { return {param(op, 0), param(op, 1), param(op, 2)}; }

private:
    using Entry = std::pair<const Var*, double>;
    std::vector<Entry> values_;  // ascending variable address
};

}  // namespace lattira
