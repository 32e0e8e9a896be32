#pragma once
// QGate as a plain CPython type holding its operation inline: a gate is made and dropped thousands of times
// per training step, and a pybind11 instance (heap holder, instance registry) costs more than the gate itself.
// pybind11 code takes and returns lattira::Op through the caster below, as it would a bound class.
#include <pybind11/pybind11.h>

#include "lattira/types.hpp"

namespace pylattira {

// Creates the type and adds it to the module as QGate (once, before anything casts an Op).
pybind11::handle make_gate_type(pybind11::module_& m);
// The QGate type; valid after make_gate_type.
PyTypeObject* gate_type();
// The operation of a QGate, or nullptr for anything else.
lattira::Op* gate_ptr(PyObject* o);
// A new QGate holding `op`; nullptr with a Python error set when out of memory.
PyObject* new_gate(lattira::Op&& op);
PyObject* new_gate(const lattira::Op& op);

// Calls `fn(self, *args, **kw)` (self omitted when null) with vectorcall arguments: the slow, fully checked
// path behind every fast entry point, so that unusual arguments behave and fail exactly as before.
PyObject* call_fallback(PyObject* fn, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace pylattira

namespace pybind11 {
namespace detail {

template <>
struct type_caster<lattira::Op> {
    PYBIND11_TYPE_CASTER(lattira::Op, const_name("pylattira.pyLattira.QGate"));
    bool load(handle src, bool) {
        const lattira::Op* p = pylattira::gate_ptr(src.ptr());
        if (!p) return false;
        value = *p;
        return true;
    }
    static handle cast(const lattira::Op& op, return_value_policy, handle) { return pylattira::new_gate(op); }
    static handle cast(lattira::Op&& op, return_value_policy, handle) { return pylattira::new_gate(std::move(op)); }
};

}  // namespace detail
}  // namespace pybind11
