// Construction, attributes, numpy interplay, printing, operators' companions and pickling of Tensor.
#include <cstring>
#include <new>
#include <stdexcept>

#include "bind_util.h"
#include "tarvel/errors.h"
#include "tarvel/print.h"

namespace tarvel_bind {

namespace {

void check_device(py::handle device, const char* where) {
    if (to_int(device, where) != 0)
        throw tarvel::DeviceError(std::string(where) + ": this build has no GPU support; only device 0 (the CPU) exists");
}

int to_precision(py::handle p) {
    const std::int64_t v = to_int(p, "tensor_print");
    if (v < 0 || v > 17) throw tarvel::ValueError("tensor_print: precision must lie in [0, 17], got " + std::to_string(v));
    return static_cast<int>(v);
}

PyTypeObject* tensor_type = nullptr;

// Every instance holds a valid tensor from birth: Tensor.__new__(Tensor) without __init__ (as pickle and
// copy do) gives an empty [0] tensor, never an object whose methods would read unset memory.
PyObject* tensor_new(PyTypeObject* type, PyObject*, PyObject*) {
    if (type != tensor_type) {
        PyErr_SetString(PyExc_TypeError, "Tensor cannot be subclassed");
        return nullptr;
    }
    try {
        return py::cast(Tensor()).release().ptr();
    } catch (...) {
        bindings_common::stop_if_thread_ended();  // see set_python_error
        set_python_error();
        return nullptr;
    }
}

// Tensor(data, device=0): a copy of data on device 0. Only a call of the class reaches this, on the tensor its
// __new__ just made, which no other thread can hold: the class's __init__ refuses to re-initialise one that exists.
int tensor_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"data", "device", nullptr};
    PyObject* data = nullptr;
    PyObject* device = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:Tensor", const_cast<char**>(kwlist), &data, &device)) return -1;
    try {
        Tensor* target = tensor_ptr(self);
        if (!target) throw tarvel::TypeError("Tensor: not a core Tensor");
        if (device) check_device(device, "Tensor");
        target->assign(to_tensor(data, "Tensor"));
        return 0;
    } catch (...) {
        bindings_common::stop_if_thread_ended();  // see set_python_error
        set_python_error();
        return -1;
    }
}

PyObject* refuse_reinit(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "Tensor.__init__: a core Tensor cannot be re-initialised; make a new one: Tensor(data)");
    return nullptr;
}

PyMethodDef refuse_reinit_def = {
    "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&refuse_reinit)), METH_VARARGS | METH_KEYWORDS,
    "A core Tensor cannot be re-initialised: Tensor(data) makes a new one (a copy of data)."};

}  // namespace

void bind_tensor(TensorClass& cls, py::module_& ns) {
    // A storage request beyond what can be addressed is an allocation failure, not a bad value.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const std::length_error& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        }
    });
    tensor_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // The explicit Tensor.__new__ (found in the class dict) and the slot both build a valid tensor.
    cls.attr("__new__") = py::staticmethod(py::cpp_function(
        [](py::handle type, py::args, py::kwargs) -> py::object {
            if (type.ptr() != reinterpret_cast<PyObject*>(tensor_type))
                throw tarvel::TypeError("Tensor.__new__: the type must be Tensor (it cannot be subclassed)");
            return py::cast(Tensor());
        },
        py::name("__new__")));
    // t.__init__(data) would replace the storage of a tensor other code holds and reads: refused. (pybind11 would
    // ignore a second call of a function it binds as __init__.) Setting the attribute resets the slot, so the
    // slot is set after it.
    const py::object refusal = py::reinterpret_steal<py::object>(PyDescr_NewMethod(tensor_type, &refuse_reinit_def));
    if (!refusal) throw py::error_already_set();
    cls.attr("__init__") = refusal;
    tensor_type->tp_new = &tensor_new;
    tensor_type->tp_init = &tensor_init;
    tensor_type->tp_flags &= ~Py_TPFLAGS_BASETYPE;
    PyType_Modified(tensor_type);

    cls.def_property_readonly("shape", [](const Tensor& t) { return py::cast(t.shape()); })
        .def_property_readonly("ndim", &Tensor::ndim)
        .def_property_readonly("size", &Tensor::size)
        .def_property_readonly("device", [](const Tensor&) { return 0; })
        .def("getShape", [](const Tensor& t) { return py::cast(t.shape()); })
        .def("getdata", [](const Tensor& t) { return to_numpy(t); })
        .def("clone", [](const Tensor& t) { return gil_free({&t}, [&] { return Tensor(t); }); })
        .def("toCPU", [](const Tensor&) {})
        .def("toGPU", [](const Tensor&) {
            throw tarvel::DeviceError("toGPU: this build has no GPU support; only device 0 (the CPU) exists");
        });

    cls.def(
           "__array__",
           [](const Tensor& t, py::handle dtype, py::handle copy) -> py::object {
               if (!copy.is_none() && !to_flag(copy))
                   throw tarvel::ValueError("__array__: a copy is always made; copy=False cannot be honoured");
               py::array arr = to_numpy(t);
               if (dtype.is_none()) return std::move(arr);
               return arr.attr("astype")(dtype);
           },
           py::arg("dtype") = py::none(), py::arg("copy") = py::none())
        .def("item",
             [](const Tensor& t) {
                 if (t.size() != 1)
                     throw tarvel::ValueError("item: the tensor has " + std::to_string(t.size()) +
                                              " elements; only a one-element tensor has an item");
                 return t[0];
             })
        .def("__float__",
             [](const Tensor& t) {
                 if (t.size() != 1)
                     throw tarvel::TypeError("float(): only a one-element tensor converts, this one has " +
                                             std::to_string(t.size()) + " elements");
                 return t[0];
             })
        .def(
            "tensor_print", [](const Tensor& t, py::handle p) { return tarvel::tensor_print(t, to_precision(p)); },
            py::arg("precision") = 7)
        .def("__repr__", [](const Tensor& t) { return tarvel::tensor_summary(t, 7); })
        .def("__str__", [](const Tensor& t) { return tarvel::tensor_summary(t, 7); })
        .def("__copy__", [](const Tensor& t) { return gil_free({&t}, [&] { return Tensor(t); }); })
        .def(
            "__deepcopy__", [](const Tensor& t, py::handle) { return gil_free({&t}, [&] { return Tensor(t); }); },
            py::arg("memo"))
        .def("__reduce__", [](const Tensor& t) {
            return py::make_tuple(py::type::of<Tensor>(), py::make_tuple(to_numpy(t)));
        });
}

}  // namespace tarvel_bind
