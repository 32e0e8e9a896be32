#pragma once
// Argument conversion shared by the binding files: numbers, counts, handles, qubit sets and program-like values.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "c_array.h"
#include "gate_object.hpp"
#include "lattira/builders.hpp"
#include "lattira/circuit.hpp"
#include "lattira/engine.hpp"
#include "lattira/pauli.hpp"

namespace pylattira {

namespace py = pybind11;
using lattira::CBitRef;
using lattira::Circuit;
using lattira::Op;
using lattira::Program;
using lattira::QubitRef;

// Python-facing wrappers that give measurements, resets and trainable circuits their own classes.
struct MeasureOp {
    Op op;
};
struct ResetOp {
    Op op;
};
struct TrainableCircuit : Circuit {
    TrainableCircuit() : Circuit(true) {}
};

// The C++ value of an object whose type is exactly T's bound class, without a caster (hot paths); nullptr otherwise.
template <class T>
T* exact_ptr(py::handle h) {
    static PyTypeObject* const tp = py::detail::get_type_info(typeid(T))->type;
    if (Py_TYPE(h.ptr()) != tp) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(h.ptr());
    return static_cast<T*>(inst->get_value_and_holder().value_ptr());
}

// As exact_ptr, falling back to the generic caster for subclasses.
template <class T>
T* value_ptr(py::handle h) {
    if (T* p = exact_ptr<T>(h)) return p;
    py::detail::make_caster<T> c;
    if (!c.load(h, false)) return nullptr;
    return &py::detail::cast_op<T&>(c);
}

double to_real(py::handle o, const char* what);
std::int64_t to_count(py::handle o, const char* what);
const QubitRef* as_qubit(py::handle o);
const CBitRef* as_cbit(py::handle o);
std::vector<QubitRef> to_qubits(py::handle o, const char* what);
std::vector<CBitRef> to_cbits(py::handle o, const char* what);
lattira::OpsView to_view(py::handle o);
py::object op_to_python(const Op& op);
std::string key_of(std::uint64_t index, int k);
// Whether a run of `v` keeps the interpreter lock: small programs run in place, larger ones on a private copy
// without the lock.
inline bool runs_in_place(const lattira::OpsView& v, bool density) {
    return v.addr_bound < (density ? 6u : 12u) && v.ops->size() < 4096;
}
// A list of floats, after a check that memory for it is available.
py::list float_list(const std::vector<double>& p, const char* what);
// The circuit or program behind a Python object of exactly one of their classes, or nullptr.
Circuit* circuit_ptr(PyObject* o);
// A Hamiltonian: a PauliExpr or a term list [(mapping index -> letter, coefficient), ...].
std::vector<lattira::PauliTerm> to_terms(py::handle h);

void bind_core(py::module_& m);
void bind_engines(py::module_& m);
void bind_batch(py::module_& m);

}  // namespace pylattira
