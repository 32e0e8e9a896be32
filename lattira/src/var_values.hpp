#pragma once
// Internal to the library: the variables of a program, each read once for one run.
#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "lattira/types.hpp"

namespace lattira {

// The parameters of a program's operations with every variable read once: all operations of one run see one
// value of each variable, even while another thread sets it. The variables are read together when the first
// one is asked for, so a program without any costs nothing. A few are kept inline and searched in order (a
// small run allocates nothing); more go to a sorted vector.
class VarValues {
public:
    explicit VarValues(const std::vector<Op>& ops) : ops_(&ops) {}

    double param(const Op& op, int i) {
        const Var* v = op.var_ptr(i);
        if (!v) return op.param(i);
        if (!read_) read_all();
        if (many_.empty()) {
            std::size_t j = 0;
            while (small_vars_[j] != v) ++j;  // every bound variable was read
            return small_values_[j];
        }
        return std::lower_bound(many_.begin(), many_.end(), Entry{v, 0.0},
                                [](const Entry& a, const Entry& b) { return a.first < b.first; })->second;
    }

    std::array<double, 3> params(const Op& op) { return {param(op, 0), param(op, 1), param(op, 2)}; }

private:
    using Entry = std::pair<const Var*, double>;
    static constexpr std::size_t kSmall = 8;

    void read_all() {
        read_ = true;
        for (const Op& op : *ops_)
            for (int i = 0; i < 3; ++i)
                if (const Var* v = op.var_ptr(i)) add(v);
        if (many_.empty()) {
            for (std::size_t i = 0; i < n_small_; ++i) small_values_[i] = small_vars_[i]->get();
            return;
        }
        std::sort(many_.begin(), many_.end());
        many_.erase(std::unique(many_.begin(), many_.end(),
                                [](const Entry& a, const Entry& b) { return a.first == b.first; }),
                    many_.end());
        for (auto& [v, x] : many_) x = v->get();
    }

    void add(const Var* v) {
        if (many_.empty()) {
            for (std::size_t i = 0; i < n_small_; ++i)
                if (small_vars_[i] == v) return;
            if (n_small_ < kSmall) {
                small_vars_[n_small_++] = v;
                return;
            }
            for (const Var* s : small_vars_) many_.emplace_back(s, 0.0);
        }
        many_.emplace_back(v, 0.0);  // repeats are dropped after sorting
    }

    const std::vector<Op>* ops_;
    bool read_ = false;
    // The first few variables; left unset until used, so that a run without variables writes nothing here.
    const Var* small_vars_[kSmall];
    double small_values_[kSmall];
    std::size_t n_small_ = 0;
    std::vector<Entry> many_;  // ascending variable address, once more than kSmall variables
};

}  // namespace lattira
