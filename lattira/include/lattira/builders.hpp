#pragma once
// Ready-made circuits: Hadamard layers, measurement of a register, amplitude preparation, QFT, HHL.
#include <cstdint>
#include <memory>
#include <vector>

#include "lattira/circuit.hpp"
#include "lattira/engine.hpp"

namespace lattira {

inline constexpr int kMaxAmpPrepQubits = 20;
inline constexpr int kMaxClockQubits = 12;

Circuit hadamard_layer(const std::vector<QubitRef>& qs);
Program measure_all(const std::vector<QubitRef>& qs, const std::vector<CBitRef>& cs);

// Householder reflection mapping |0...0> to the zero-padded, normalised `values` (index over `qs`, first = bit 0).
Circuit amplitude_prep(const std::vector<QubitRef>& qs, const std::vector<double>& values);

// Quantum Fourier transform on `qs` (first = least significant bit), from H, controlled U1 and SWAP.
Circuit qft(const std::vector<QubitRef>& qs);

// HHL linear-system solver bound to a machine it does not keep alive.
class HhlSolver {
public:
    explicit HhlSolver(const std::shared_ptr<Engine>& machine);
    // `a` row-major n x n, `b` of length n; precision 0 chooses the clock size from the spectrum.
    Circuit build(const std::vector<double>& a, const std::vector<double>& b, std::int64_t precision);
    std::vector<QubitRef> solution_qubits() const;
    QubitRef ancilla_qubit() const;
    int clock_size() const { return clock_; }

private:
    std::weak_ptr<Engine> machine_;
    bool built_ = false;
    std::vector<QubitRef> solution_;
    QubitRef ancilla_{};
    int clock_ = 0;
};

}  // namespace lattira
