/*
 * Decides whether a Python object can serve as an operand, and turns the C++ exception being
 * handled into a Python error.
 */
#include "bind_util.h"

namespace tarvel_bind {

bool is_operand(py::handle obj) {
    PyObject* p = obj.ptr();
    if (tensor_ptr(obj) || PyFloat_Check(p) || PyLong_Check(p) || is_ndarray(obj)) return true;
    if (PyComplex_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p) || p == Py_None) return false;
    try {
        // The result is dropped: only whether the conversion throws matters, so types not settled
        // above cost a full trial conversion.
        to_real(obj, "operand");
        return true;
    } catch (const tarvel::TypeError&) {
        return false;
    } catch (const py::error_already_set&) {
        return false;
    }
}

void set_python_error() noexcept {
    try {
        // A bare throw needs a live exception, so call this only from a catch block.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        // the translators pybind11's own dispatcher applies (module.cpp and the areas register them)
        if (py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators))
            return;
        if (py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators))
            return;
        PyErr_SetString(PyExc_SystemError, "an unknown C++ exception reached the binding");
    }
}

}  // namespace tarvel_bind
