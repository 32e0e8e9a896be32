// Construction, attributes, numpy interplay, printing, operators' companions and pickling of Tensor.
#include <cstring>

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

py::tuple get_state(const Tensor& t) {
    py::bytes values(reinterpret_cast<const char*>(t.data()), static_cast<std::size_t>(t.size()) * sizeof(double));
    return py::make_tuple(py::cast(t.shape()), values);
}

Tensor set_state(const py::tuple& state) {
    if (state.size() != 2 || !PyBytes_Check(state[1].ptr()))
        throw tarvel::ValueError("Tensor: malformed pickled state");
    const Shape shape = to_shape(state[0], "Tensor");
    const std::string bytes = state[1].cast<std::string>();
    Tensor t = Tensor::uninitialized(shape);
    if (bytes.size() != static_cast<std::size_t>(t.size()) * sizeof(double))
        throw tarvel::ValueError("Tensor: pickled values do not match the shape " + tarvel::shape_str(shape));
    if (!bytes.empty()) std::memcpy(t.data(), bytes.data(), bytes.size());
    return t;
}

}  // namespace

void bind_tensor(TensorClass& cls, py::module_& ns) {
    cls.def(py::init([](py::handle data, py::handle device) {
                check_device(device, "Tensor");
                return to_tensor(data, "Tensor");
            }),
            py::arg("data"), py::arg("device") = 0)
        .def_property_readonly("shape", [](const Tensor& t) { return py::cast(t.shape()); })
        .def_property_readonly("ndim", &Tensor::ndim)
        .def_property_readonly("size", &Tensor::size)
        .def_property_readonly("device", [](const Tensor&) { return 0; })
        .def("getShape", [](const Tensor& t) { return py::cast(t.shape()); })
        .def("getdata", [](const Tensor& t) { return to_numpy(t); })
        .def("clone", [](const Tensor& t) { return Tensor(t); })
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
        .def("__repr__", [](const Tensor& t) { return tarvel::tensor_print(t, 7); })
        .def("__str__", [](const Tensor& t) { return tarvel::tensor_print(t, 7); })
        .def("__copy__", [](const Tensor& t) { return Tensor(t); })
        .def(
            "__deepcopy__", [](const Tensor& t, py::handle) { return Tensor(t); }, py::arg("memo"))
        .def(py::pickle([](const Tensor& t) { return get_state(t); }, [](const py::tuple& s) { return set_state(s); }));
}

}  // namespace tarvel_bind
