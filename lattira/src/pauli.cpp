/*
 * Reads Pauli strings such as "Z1 X0" into sorted (index, letter) factors and keeps weighted sums
 * of them. Each term is keyed by its canonical text: keys_ and coefs_ run in parallel in insertion
 * order, and index_ maps a key to its position in both. Strings from callers pass through parse
 * and canonical first, while += and -= reuse keys that are already canonical.
 */
#include "lattira/pauli.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "lattira/circuit.hpp"

namespace lattira {

// The result is sorted by qubit index, so "X12 Z3" gives (3, Z), (12, X). An empty or blank string
// gives no factors, the identity term.
std::vector<std::pair<std::uint32_t, char>> PauliExpr::parse(const std::string& s) {
    std::vector<std::pair<std::uint32_t, char>> f;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        if (std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        const char letter = s[i];
        if (letter != 'X' && letter != 'Y' && letter != 'Z')
            throw std::invalid_argument("Pauli string: bad factor (expected X, Y or Z followed by a qubit index)");
        ++i;
        if (i >= n || !std::isdigit(static_cast<unsigned char>(s[i])))
            throw std::invalid_argument("Pauli string: factor without a qubit index");
        std::uint64_t idx = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) {
            idx = idx * 10 + static_cast<std::uint64_t>(s[i] - '0');
            // Checked after each digit, so idx stays far below the 64-bit limit however many
            // digits follow.
            if (idx > 0x7fffffffULL) throw std::invalid_argument("Pauli string: qubit index too large");
            ++i;
        }
        if (i < n && !std::isspace(static_cast<unsigned char>(s[i])))
            throw std::invalid_argument("Pauli string: factors must be separated by whitespace");
        f.emplace_back(static_cast<std::uint32_t>(idx), letter);
    }
    // Sorting puts equal indices side by side, so comparing neighbours finds a repeat even when
    // the letters differ, as in "X0 Z1 Y0".
    std::sort(f.begin(), f.end());
    for (std::size_t k = 1; k < f.size(); ++k)
        if (f[k].first == f[k - 1].first) throw std::invalid_argument("Pauli string: qubit index repeated");
    return f;
}

std::string PauliExpr::canonical(const std::string& s) {
    std::string out;
    for (const auto& [idx, letter] : parse(s)) {
        if (!out.empty()) out += ' ';
        out += letter;
        out += std::to_string(idx);
    }
    return out;
}

void PauliExpr::add_canonical(const std::string& key, double c) {
    check_real(c, "Pauli coefficient");
    auto it = index_.find(key);
    if (it == index_.end()) {
        // The size before push_back is the position the new key is about to take.
        index_.emplace(key, keys_.size());
        keys_.push_back(key);
        coefs_.push_back(c);
    } else {
        // A sum that reaches zero keeps its entry; term_list decides whether to drop it.
        coefs_[it->second] += c;
    }
}

void PauliExpr::add(const std::string& s, double c) { add_canonical(canonical(s), c); }

PauliExpr& PauliExpr::operator+=(const PauliExpr& o) {
    const PauliExpr copy = o;  // o may be *this
    for (std::size_t i = 0; i < copy.keys_.size(); ++i) add_canonical(copy.keys_[i], copy.coefs_[i]);
    return *this;
}

PauliExpr& PauliExpr::operator-=(const PauliExpr& o) {
    const PauliExpr copy = o;
    for (std::size_t i = 0; i < copy.keys_.size(); ++i) add_canonical(copy.keys_[i], -copy.coefs_[i]);
    return *this;
}

PauliExpr PauliExpr::scaled(double w) const {
    check_real(w, "Pauli scale factor");
    PauliExpr r = *this;
    for (double& c : r.coefs_) c *= w;
    return r;
}

bool PauliExpr::operator==(const PauliExpr& o) const {
    // A key missing from b counts as 0.0, so {X0: 1, Z1: 0} equals {X0: 1}.
    auto covers = [](const PauliExpr& a, const PauliExpr& b) {
        for (std::size_t i = 0; i < a.keys_.size(); ++i) {
            auto it = b.index_.find(a.keys_[i]);
            const double other = it == b.index_.end() ? 0.0 : b.coefs_[it->second];
            if (other != a.coefs_[i]) return false;
        }
        return true;
    };
    // Both directions are needed, because covers looks only at the keys of its first argument.
    return covers(*this, o) && covers(o, *this);
}

std::vector<PauliTerm> PauliExpr::term_list(bool keep_zero) const {
    std::vector<PauliTerm> out;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (!keep_zero && coefs_[i] == 0.0) continue;
        out.push_back({parse(keys_[i]), coefs_[i]});
    }
    return out;
}

std::string python_float_repr(double v) {
    std::string s = format_double(v);
    // "2" becomes "2.0", while "1e-05", "inf" and "nan" each hold one of these characters and stay
    // as they are.
    if (s.find_first_of(".eninf") == std::string::npos) s += ".0";
    return s;
}

std::string PauliExpr::repr() const {
    std::string s = "PauliExpr({";
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (i) s += ", ";
        s += "'" + keys_[i] + "': " + python_float_repr(coefs_[i]);
    }
    return s + "})";
}

}  // namespace lattira
