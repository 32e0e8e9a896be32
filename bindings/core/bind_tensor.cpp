// Construction, attributes and numpy interplay of Tensor.
#include "bind.h"
#include "tarvel/errors.h"

namespace tarvel_bind {

namespace {

void check_device(py::handle device, const char* where) {
    if (to_int(device, where) != 0)
        throw tarvel::DeviceError(std::string(where) + ": this build has no GPU support; only device 0 (the CPU) exists");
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
}

}  // namespace tarvel_bind
