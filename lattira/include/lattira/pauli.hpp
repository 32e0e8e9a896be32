#pragma once
// Real linear combinations of Pauli strings.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lattira {

struct PauliTerm {
    std::vector<std::pair<std::uint32_t, char>> factors;  // ascending index
    double coef = 0.0;
};

class PauliExpr {
public:
    PauliExpr() = default;
    // Validates and canonicalises "Z3 X0" -> "X0 Z3"; blank means the identity "".
    static std::string canonical(const std::string& s);
    static std::vector<std::pair<std::uint32_t, char>> parse(const std::string& s);

    void add(const std::string& s, double c);  // s canonicalised here
    PauliExpr& operator+=(const PauliExpr& o);
    PauliExpr& operator-=(const PauliExpr& o);
    PauliExpr scaled(double w) const;
    bool operator==(const PauliExpr& o) const;

    const std::vector<std::string>& keys() const { return keys_; }
    const std::vector<double>& coefs() const { return coefs_; }
    std::vector<PauliTerm> term_list(bool keep_zero) const;
    std::string repr() const;

private:
    void add_canonical(const std::string& key, double c);
    std::vector<std::string> keys_;
    std::vector<double> coefs_;
    std::unordered_map<std::string, std::size_t> index_;
};

std::string python_float_repr(double v);

}  // namespace lattira
