// getLoss and the loss objects: value and gradient kernels, target first.
#include "bind.h"
#include "tarvel/errors.h"
#include "tarvel/loss.h"

namespace tarvel_bind {

namespace {

// Binds the loss kernels for Python. The Loss constructor and getLoss both go through make_loss,
// so they accept the same kinds and raise the same TypeError. loss_value and loss_delta turn their
// arguments into plain C++ references and numbers first, and only then run the kernel inside
// gil_free. loss_delta additionally reduces g to a single double before the kernel starts.
tarvel::Loss make_loss(py::handle kind) {
    if (!PyUnicode_Check(kind.ptr()))
        throw tarvel::TypeError("getLoss: kind must be str, got " +
                                py::str(py::type::handle_of(kind).attr("__name__")).cast<std::string>());
    return tarvel::Loss(kind.cast<std::string>());
}

// The incoming gradient: a T, real or array of exactly one element.
double one_element(py::handle g) {
    // Kept in a named local so that whatever get() refers to lasts until the element has been
    // read.
    const Operand op = to_operand(g, "loss_delta: g");
    const Tensor& t = op.get();
    // Only the element count matters: shapes [1] and [1, 1] pass, [2] and an empty tensor do not.
    // This also makes t[0] valid.
    if (t.size() != 1)
        throw tarvel::ValueError("loss_delta: g must have one element, got shape " + tarvel::shape_str(t.shape()));
    return t[0];
}

}  // namespace

void bind_loss(TensorClass& cls, py::module_& ns) {
    ns.attr("LOSS_EPSILON") = tarvel::kLossEpsilon;

    py::class_<tarvel::Loss>(ns, "Loss", "A loss kernel: loss_value(target, output) and loss_delta(target, output, g).")
        .def(py::init([](py::handle kind) { return make_loss(kind); }), py::arg("kind"))
        .def_property_readonly("name", &tarvel::Loss::name)
        .def("loss_value",
             [](const tarvel::Loss& self, py::handle target, py::handle output) {
                 const Tensor& t = as_tensor(target, "loss_value: target");
                 const Tensor& o = as_tensor(output, "loss_value: output");
                 return gil_free({&t, &o}, [&] { return self.value(t, o); });
             },
             py::arg("target"), py::arg("output"))
        .def("loss_delta",
             [](const tarvel::Loss& self, py::handle target, py::handle output, py::handle g) {
                 const Tensor& t = as_tensor(target, "loss_delta: target");
                 const Tensor& o = as_tensor(output, "loss_delta: output");
                 // Copied out as a number, so g itself need not be listed for gil_free.
                 const double gv = one_element(g);
                 return gil_free({&t, &o}, [&] { return self.delta(t, o, gv); });
             },
             py::arg("target"), py::arg("output"), py::arg("g"));

    ns.def("getLoss", [](py::handle kind) { return make_loss(kind); }, py::arg("kind"),
           "A new Loss of the given kind.");
}

}  // namespace tarvel_bind
