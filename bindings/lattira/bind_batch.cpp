// CpuEngine.observe_mean_batch: one program, many rows of variable values, in one call.
#include "convert.hpp"
#include "lattira/batch_observe.hpp"
#include "without_gil.h"

namespace pylattira {

using bindings_common::without_gil;
using lattira::CpuEngine;
using lattira::Engine;
using lattira::TypeError;
using lattira::Var;

namespace {

constexpr const char* kDoc = R"(observe_mean_batch(prog, hamiltonians, qubits, vars, values, grad=False)

Evaluate one program for R rows of variable values.

prog: an LtProgram or LtCircuit without Measure or Reset. Its gates may take a var as an angle (RX, RY,
    RZ, U1, U2, U3, RXX and the trainable gates), also under control/set_control.
hamiltonians: a list of T Hamiltonians, each a PauliExpr or a term list as toTermList returns; term
    indices refer to positions in `qubits`.
qubits: the machine's qubits that the term indices name (distinct).
vars: a list of k distinct var objects.
values: a real array of shape (R, k); row r binds vars[j] to values[r, j] for that row only (the vars
    themselves are not changed). Variables not listed keep their present value.
grad: False; True for the derivatives of every expectation with respect to every var of `vars`; or a
    list of g distinct members of `vars`, for the derivatives with respect to those alone (the others
    cost nothing). Each derivative is summed over all gate parameters bound to the var (adjoint
    method, exact).

Returns an (R, T) float64 array of expectation values, or with grad the pair of that array and an
(R, T, k) array (R, T, g for a list) of derivatives. Every argument is checked before any row runs (shapes, finite values,
distinct vars, the machine's present qubits, no Measure or Reset), and so is the memory of the
workspaces: as many as fit, one per thread (MemoryError naming the call when not even one fits); rows
then run in parallel without the interpreter lock on a private copy of the program, and Ctrl-C stops the
call within some milliseconds of work, even inside a long row.)";

// Takes a list or tuple, so a single PauliExpr must be wrapped in a list even when there is one
// observable. The order is kept: entry t becomes column t of the result. An empty list gives an
// empty vector here.
std::vector<std::vector<lattira::PauliTerm>> to_hamiltonians(py::handle h) {
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr()))
        throw TypeError("observe_mean_batch: hamiltonians must be a list of PauliExpr or term lists");
    std::vector<std::vector<lattira::PauliTerm>> out;
    for (py::handle item : py::reinterpret_borrow<py::sequence>(h)) out.push_back(to_terms(item));
    return out;
}

// Serves both `vars` and a listed `grad`; `what` puts the right argument name into the message.
// The order is kept, because position j in `vars` is column j of `values`.
std::vector<std::shared_ptr<Var>> to_vars(py::handle h, const char* what) {
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr()))
        throw TypeError(std::string("observe_mean_batch: ") + what + " must be a list of var objects");
    std::vector<std::shared_ptr<Var>> out;
    for (py::handle item : py::reinterpret_borrow<py::sequence>(h)) {
        // The caster loads without implicit conversion, so a plain number is refused, and so is
        // None, which would otherwise become a null pointer.
        py::detail::make_caster<std::shared_ptr<Var>> c;
        if (!c.load(item, false)) throw TypeError(std::string("observe_mean_batch: ") + what + " must hold var objects only");
        // The shared_ptr shares ownership with the Python object, so the var stays alive while the
        // rows run without the interpreter lock.
        out.push_back(py::detail::cast_op<std::shared_ptr<Var>>(c));
    }
    return out;
}

// The values as an owned row-major (R, k) copy.
std::vector<double> to_rows(py::handle h, std::size_t k, std::size_t& rows) {
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()))
        throw TypeError("observe_mean_batch: values must be a real array");
    // asarray also takes nested lists: [[0.1, 0.2], [0.3, 0.4]] becomes a 2 by 2 array. An error
    // that numpy raises passes through to the caller.
    py::array arr = py::module_::import("numpy").attr("asarray")(h);
    const char kind = arr.dtype().kind();
    // Booleans, signed and unsigned integers and floats pass. Complex and object arrays stop here,
    // before the conversion to double.
    if (std::string("biuf").find(kind) == std::string::npos)
        throw TypeError("observe_mean_batch: values must be a real array");
    // With two vars an array of shape (5, 2) passes, while a flat array of length 2 is refused
    // even though it could be read as one row.
    if (arr.ndim() != 2 || static_cast<std::size_t>(arr.shape(1)) != k)
        throw std::invalid_argument("observe_mean_batch: values must have shape (rows, " + std::to_string(k) + ")");
    rows = static_cast<std::size_t>(arr.shape(0));
    const auto c = bindings_common::c_array<double>(arr);
    // The run reads this copy without the interpreter lock, so a thread that writes to the
    // caller's array meanwhile cannot change it. Row r, var j lies at r * k + j: with k = 3, row 1
    // and var 2 are at index 5.
    return std::vector<double>(c.data(), c.data() + rows * k);
}

py::object observe_mean_batch(CpuEngine& e, py::handle prog, py::handle hamiltonians, py::handle qubits,
                              py::handle vars, py::handle values, py::handle grad) {
    const auto hams = to_hamiltonians(hamiltonians);
    const auto qs = to_qubits(qubits, "observe_mean_batch");
    const auto vs = to_vars(vars, "vars");
    std::size_t rows = 0;
    const std::vector<double> vals = to_rows(values, vs.size(), rows);
    // A list or tuple counts as a request for derivatives even when it is empty, so its truth
    // value is not asked. Other values go through PyObject_IsTrue, which gives -1 with a Python
    // error set when the object has no truth value.
    const bool listed = PyList_Check(grad.ptr()) || PyTuple_Check(grad.ptr());
    const int want_grad = listed ? 1 : PyObject_IsTrue(grad.ptr());
    if (want_grad < 0) throw py::error_already_set();
    // Without a list the full `vars` go in as the gradient vars, also when grad is false; the null
    // `pd` below then tells run that there is nowhere to write derivatives.
    const lattira::BatchProgram batch(e, to_view(prog), hams, qs, vs, listed ? to_vars(grad, "grad") : vs);

    const auto R = static_cast<py::ssize_t>(rows);
    const auto T = static_cast<py::ssize_t>(batch.n_observables());
    const auto K = static_cast<py::ssize_t>(batch.n_grad());
    // The sizes come from the batch, not from the Python arguments. The arrays must be made here,
    // while the interpreter lock is still held.
    py::array_t<double> out({R, T});
    py::array_t<double> dout;
    if (want_grad) dout = py::array_t<double>({R, T, K});
    double* const po = out.mutable_data();
    double* const pd = want_grad ? dout.mutable_data() : nullptr;
    // Inside the lambda there are raw pointers and C++ objects but no Python calls. `out` and
    // `dout` stay owned by this frame, which keeps the buffers behind `po` and `pd` alive.
    without_gil([&] { batch.run(vals.data(), rows, po, pd); });
    if (want_grad) return py::make_tuple(out, dout);
    return std::move(out);
}

}  // namespace

void bind_batch(py::module_& m) {
    // CpuEngine must already be in the module, or the attribute lookup raises. The class is
    // borrowed to add a method to it, not registered a second time.
    auto cpu = py::reinterpret_borrow<py::class_<CpuEngine, Engine, std::shared_ptr<CpuEngine>>>(m.attr("CpuEngine"));
    cpu.def("observe_mean_batch", &observe_mean_batch, py::arg("prog"), py::arg("hamiltonians"), py::arg("qubits"),
            py::arg("vars"), py::arg("values"), py::arg("grad") = false, kDoc);
}

}  // namespace pylattira
