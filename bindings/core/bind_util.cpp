#include "bind_util.h"

namespace tarvel_bind {

bool is_operand(py::handle obj) {
    PyObject* p = obj.ptr();
    if (tensor_ptr(obj) || PyFloat_Check(p) || PyLong_Check(p) || is_ndarray(obj)) return true;
    if (PyComplex_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p) || p == Py_None) return false;
    try {
        to_real(obj, "operand");
        return true;
    } catch (const tarvel::TypeError&) {
        return false;
    } catch (const py::error_already_set&) {
        return false;
    }
}

}  // namespace tarvel_bind
