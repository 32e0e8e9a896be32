#pragma once
// One program evaluated for many rows of variable values: expectation values of several Hamiltonians per row
// and, on request, their derivatives with respect to the listed variables by the adjoint method.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lattira/circuit.hpp"
#include "lattira/engine.hpp"
#include "lattira/pauli.hpp"
#include "lattira/types.hpp"

namespace lattira {

// A program compiled for row evaluation. It owns everything it needs (gate list, observables, the present
// values of variables that are not rebound), so `run` touches neither the machine nor the source program and
// may run without any lock.
class BatchProgram {
public:
    // Checks everything first: the machine is a booted CpuEngine, every qubit of the program and of `qubits`
    // belongs to its present boot, `qubits` are distinct, every term names an index of `qubits` once with X, Y
    // or Z and a finite coefficient, `vars` are distinct and non-null, and the program holds no Measure or
    // Reset. Row r binds vars[j] to values[r * vars.size() + j] for that row only; other variables keep the
    // value they have now. Derivatives are taken with respect to `grad_vars`, distinct members of `vars` (all of
    // `vars` without that argument).
    BatchProgram(Engine& machine, const OpsView& prog, const std::vector<std::vector<PauliTerm>>& hamiltonians,
                 const std::vector<QubitRef>& qubits, const std::vector<std::shared_ptr<Var>>& vars);
    BatchProgram(Engine& machine, const OpsView& prog, const std::vector<std::vector<PauliTerm>>& hamiltonians,
                 const std::vector<QubitRef>& qubits, const std::vector<std::shared_ptr<Var>>& vars,
                 const std::vector<std::shared_ptr<Var>>& grad_vars);
    ~BatchProgram();
    BatchProgram(BatchProgram&&) noexcept;
    BatchProgram& operator=(BatchProgram&&) noexcept;

    std::size_t n_vars() const;
    std::size_t n_grad() const;  // derivative columns
    std::size_t n_observables() const;
    int n_qubits() const;  // simulated qubits

    // Values must be finite (checked here, before any row runs). `out` receives rows x n_observables()
    // expectations, row-major; `grad`, when not null, rows x n_observables() x n_grad() derivatives, each the
    // sum over the gate parameters bound to that variable. Rows run in parallel on private workspaces, one per
    // thread and as many as the available memory holds and can be allocated (OutOfMemory only when one does not
    // fit; the results are the same for any number), in blocks of rows or, for long rows, steps of some
    // milliseconds of work, between which the installed interrupt check is polled. With no observables nothing runs; with no variables one row runs
    // and is copied to the others.
    void run(const double* values, std::size_t rows, double* out, double* grad) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lattira
