#pragma once
// Lean helpers shared by the tensor-method bindings: a fast Tensor check,
// kernels, flags, devices and the operand forms of the binary and in-place methods.
#include <Python.h>

#include "bind.h"
#include "tarvel/elementwise.h"
#include "tarvel/errors.h"

namespace tarvel_bind {

// The Tensor held by obj, or nullptr when obj is not a (constructed) core Tensor. Much cheaper than a
// pybind11 cast on the hot paths.
inline Tensor* tensor_ptr(py::handle obj) {
    static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(py::type::of<Tensor>().ptr());
    PyObject* p = obj.ptr();
    if (Py_TYPE(p) != type && !PyType_IsSubtype(Py_TYPE(p), type)) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(p);
    auto vh = inst->get_value_and_holder();
    if (!vh.value_ptr()) throw tarvel::TypeError("Tensor: the object was never initialised");
    return vh.value_ptr<Tensor>();
}

inline void check_device_arg(py::handle device, const char* where) {
    if (device.ptr() == nullptr || device.is_none())
        throw tarvel::TypeError(std::string(where) + ": device must be an integer");
    if (to_int(device, where) != 0)
        throw tarvel::DeviceError(std::string(where) + ": this build has no GPU support; only device 0 (the CPU) exists");
}

inline bool is_ndarray(py::handle obj) { return py::isinstance<py::array>(obj); }
// Inside a `catch`: sets the Python error for the exception in flight, as pybind11's dispatcher would.
// For entry points written against the C API (type slots, fast methods).
//
// Such an entry point must not be noexcept, and its `catch (...)` first stops a thread that the interpreter
// ended (bindings_common::stop_if_thread_ended): one that takes the interpreter lock back inside Python code a
// conversion ran, while the interpreter shuts down, outside the calls that python_code stops it in.
void set_python_error() noexcept;

// Whether obj can take part in arithmetic (for the operator dunders, which return NotImplemented otherwise).
bool is_operand(py::handle obj);

// A binary operand: a core Tensor (borrowed), a real (scalar), or an ndarray (converted).
struct BinArg {
    const Tensor* tensor = nullptr;
    Tensor owned;
    bool scalar = false;
    double value = 0.0;
};

inline BinArg to_bin_arg(py::handle obj, const char* where) {
    BinArg arg;
    if ((arg.tensor = tensor_ptr(obj))) return arg;
    PyObject* p = obj.ptr();
    if (PyFloat_CheckExact(p)) {
        arg.scalar = true;
        arg.value = PyFloat_AS_DOUBLE(p);
    } else if (is_ndarray(obj)) {
        arg.owned = to_tensor(obj, where);
        arg.tensor = &arg.owned;
    } else {
        arg.scalar = true;
        arg.value = to_real(obj, where);
    }
    return arg;
}

inline Tensor binary_call(const Tensor& t, py::handle o, tarvel::BinaryOp op) {
    const BinArg arg = to_bin_arg(o, tarvel::binary_name(op));
    if (arg.scalar) return gil_free({&t}, [&] { return tarvel::binary(t, arg.value, op); });
    const Tensor& u = *arg.tensor;
    return gil_free({&t, &u}, [&] { return tarvel::binary(t, u, op); });
}

// The reflected form: o op t.
inline Tensor reflected_call(const Tensor& t, py::handle o, tarvel::BinaryOp op) {
    const BinArg arg = to_bin_arg(o, tarvel::binary_name(op));
    if (arg.scalar) return gil_free({&t}, [&] { return tarvel::binary(arg.value, t, op); });
    const Tensor& u = *arg.tensor;
    return gil_free({&t, &u}, [&] { return tarvel::binary(u, t, op); });
}

}  // namespace tarvel_bind
