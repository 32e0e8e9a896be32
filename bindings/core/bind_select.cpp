// Index-string selections, mask selections and the integer gather/scatter kernels of Tensor.
#include "bind.h"
#include "tarvel/errors.h"
#include "tarvel/gather.h"
#include "tarvel/select.h"

namespace tarvel_bind {

namespace {

Tensor& as_mutable_tensor(py::handle obj, const char* where) {
    as_tensor(obj, where);  // TypeError for anything else
    return obj.cast<Tensor&>();
}

tarvel::IndexDescription to_description(py::handle n, py::handle m, py::handle k, py::handle mshape,
                                        py::handle strides, const char* where) {
    tarvel::IndexDescription d;
    d.n = to_int(n, where);
    d.m = to_int(m, where);
    d.k = to_int(k, where);
    d.mshape = to_int_list(mshape, where);
    d.strides = to_int_list(strides, where);
    return d;
}

}  // namespace

void bind_select(TensorClass& cls, py::module_&) {
    cls.def(
           "select",
           [](const Tensor& t, py::handle strings) { return tarvel::select(t, to_strings(strings, "select")); },
           py::arg("strings"))
        .def(
            "set_select",
            [](Tensor& t, py::handle strings, py::handle src) {
                const auto s = to_strings(strings, "set_select");
                const Operand op = to_operand(src, "set_select");
                tarvel::set_select(t, s, op.get());
            },
            py::arg("strings"), py::arg("src"))
        .def(
            "select_bp",
            [](const Tensor& t, py::handle strings, py::handle g) {
                return tarvel::select_bp(t, to_strings(strings, "select_bp"), as_tensor(g, "select_bp"));
            },
            py::arg("strings"), py::arg("g"))
        .def(
            "set_select_bp",
            [](const Tensor& t, py::handle strings, py::handle g, py::handle out_shape) {
                const char* where = "set_select_bp";
                const auto s = to_strings(strings, where);
                const Tensor& grad = as_tensor(g, where);
                std::optional<tarvel::Shape> shape;
                if (!out_shape.is_none()) shape = to_shape(out_shape, where);
                return tarvel::set_select_bp(t, s, grad, shape);
            },
            py::arg("strings"), py::arg("g"), py::arg("out_shape") = py::none())
        .def(
            "slice", [](const Tensor& t, py::handle mask) { return tarvel::slice(t, as_tensor(mask, "slice")); },
            py::arg("mask"))
        .def(
            "slice_bp",
            [](const Tensor& t, py::handle mask, py::handle g) {
                return tarvel::slice_bp(t, as_tensor(mask, "slice_bp"), as_tensor(g, "slice_bp"));
            },
            py::arg("mask"), py::arg("g"))
        .def(
            "set_slice",
            [](Tensor& t, py::handle mask, py::handle src) {
                const Tensor& m = as_tensor(mask, "set_slice");
                const Operand op = to_operand(src, "set_slice");
                tarvel::set_slice(t, m, op.get());
            },
            py::arg("mask"), py::arg("src"))
        .def(
            "set_slice_bp",
            [](const Tensor& t, py::handle mask, py::handle g, py::handle out_shape) {
                std::optional<tarvel::Shape> shape;
                if (!out_shape.is_none()) shape = to_shape(out_shape, "set_slice_bp");
                return tarvel::set_slice_bp(t, as_tensor(mask, "set_slice_bp"), as_tensor(g, "set_slice_bp"), shape);
            },
            py::arg("mask"), py::arg("g"), py::arg("out_shape") = py::none())
        .def(
            "advance_indexing_for_pyfun",
            [](const Tensor& x, py::handle n, py::handle m, py::handle k, py::handle mshape, py::handle strides,
               py::handle c_indice, py::handle result) {
                const char* where = "advance_indexing_for_pyfun";
                const auto d = to_description(n, m, k, mshape, strides, where);
                tarvel::advance_indexing(x, d, as_tensor(c_indice, where), as_mutable_tensor(result, where));
            },
            py::arg("n"), py::arg("m"), py::arg("k"), py::arg("mshape"), py::arg("strides"), py::arg("c_indice"),
            py::arg("result"))
        .def(
            "advance_indexing_bp_for_pyfun",
            [](const Tensor& g, py::handle n, py::handle m, py::handle k, py::handle mshape, py::handle strides,
               py::handle c_indice, py::handle c_out) {
                const char* where = "advance_indexing_bp_for_pyfun";
                const auto d = to_description(n, m, k, mshape, strides, where);
                tarvel::advance_indexing_bp(g, d, as_tensor(c_indice, where), as_mutable_tensor(c_out, where));
            },
            py::arg("n"), py::arg("m"), py::arg("k"), py::arg("mshape"), py::arg("strides"), py::arg("c_indice"),
            py::arg("c_out"))
        .def(
            "set_advance_indexing_for_pyfun",
            [](Tensor& dst, py::handle n, py::handle m, py::handle k, py::handle mshape, py::handle strides,
               py::handle c_indice, py::handle src) {
                const char* where = "set_advance_indexing_for_pyfun";
                const auto d = to_description(n, m, k, mshape, strides, where);
                const Tensor& idx = as_tensor(c_indice, where);
                const Operand op = to_operand(src, where);
                tarvel::set_advance_indexing(dst, d, idx, op.get());
            },
            py::arg("n"), py::arg("m"), py::arg("k"), py::arg("mshape"), py::arg("strides"), py::arg("c_indice"),
            py::arg("src"))
        .def(
            "set_advance_indexing_bp_for_pyfun",
            [](const Tensor& g, py::handle n, py::handle m, py::handle k, py::handle mshape, py::handle strides,
               py::handle c_indice, py::handle out_shape) {
                const char* where = "set_advance_indexing_bp_for_pyfun";
                const auto d = to_description(n, m, k, mshape, strides, where);
                const Tensor& idx = as_tensor(c_indice, where);
                return tarvel::set_advance_indexing_bp(g, d, idx, to_shape(out_shape, where));
            },
            py::arg("n"), py::arg("m"), py::arg("k"), py::arg("mshape"), py::arg("strides"), py::arg("c_indice"),
            py::arg("out_shape"));
}

}  // namespace tarvel_bind
