// Index-string selections, mask selections and the integer gather/scatter kernels of Tensor.
#include "bind.h"
#include "tarvel/errors.h"
#include "tarvel/gather.h"
#include "tarvel/select.h"

namespace tarvel_bind {

namespace {

// Gives write access to the tensor inside a Python object, for kernels that fill a result supplied
// by the caller. The reference refers to the object's own tensor and not to a copy, so what the
// kernel writes is visible to the caller.
Tensor& as_mutable_tensor(py::handle obj, const char* where) {
    as_tensor(obj, where);  // TypeError for anything else
    // The check above comes first so that a wrong type raises the error that names the calling
    // method, not pybind11's generic cast failure.
    return obj.cast<Tensor&>();
}

// Gathers the five index parameters shared by the advance_indexing family. They are converted in
// argument order, so the first bad one is reported. Nothing compares them with each other, for
// example the length of mshape with that of strides, or with the tensors.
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
           [](const Tensor& t, py::handle strings) {
               // s is a C++ value that outlives the gil_free call, so the kernel can read it by
               // reference without touching the Python argument.
               const auto s = to_strings(strings, "select");
               return gil_free({&t}, [&] { return tarvel::select(t, s); });
           },
           py::arg("strings"))
        .def(
            "set_select",
            [](Tensor& t, py::handle strings, py::handle src) {
                const auto s = to_strings(strings, "set_select");
                // op has to stay a named local: op.get() returns a reference that both the tensor
                // list and the lambda use, and it must remain valid until the kernel returns.
                const Operand op = to_operand(src, "set_select");
                // Writes into t in place and returns None to Python. Both conversions come first,
                // so a bad strings or src argument leaves t untouched.
                gil_free({&t, &op.get()}, [&] { tarvel::set_select(t, s, op.get()); });
            },
            py::arg("strings"), py::arg("src"))
        .def(
            "select_bp",
            [](const Tensor& t, py::handle strings, py::handle g) {
                const auto s = to_strings(strings, "select_bp");
                // The gradient must be a Tensor; plain numbers, which set_select takes for src
                // through to_operand, raise a TypeError here.
                const Tensor& gt = as_tensor(g, "select_bp");
                return gil_free({&t, &gt}, [&] { return tarvel::select_bp(t, s, gt); });
            },
            py::arg("strings"), py::arg("g"))
        .def(
            "set_select_bp",
            [](const Tensor& t, py::handle strings, py::handle g, py::handle out_shape) {
                const char* where = "set_select_bp";
                const auto s = to_strings(strings, where);
                const Tensor& grad = as_tensor(g, where);
                // Stays empty when out_shape is None, and the kernel then receives no shape. The
                // branch keeps None away from to_shape, which would otherwise be asked to convert
                // it.
                std::optional<tarvel::Shape> shape;
                if (!out_shape.is_none()) shape = to_shape(out_shape, where);
                return gil_free({&t, &grad}, [&] { return tarvel::set_select_bp(t, s, grad, shape); });
            },
            py::arg("strings"), py::arg("g"), py::arg("out_shape") = py::none())
        .def(
            "slice",
            [](const Tensor& t, py::handle mask) {
                // The mask has to be a core Tensor too: a Python list or numpy array of booleans
                // is refused with a TypeError, not converted.
                const Tensor& m = as_tensor(mask, "slice");
                return gil_free({&t, &m}, [&] { return tarvel::slice(t, m); });
            },
            py::arg("mask"))
        .def(
            "slice_bp",
            [](const Tensor& t, py::handle mask, py::handle g) {
                const Tensor& m = as_tensor(mask, "slice_bp");
                const Tensor& gt = as_tensor(g, "slice_bp");
                return gil_free({&t, &m, &gt}, [&] { return tarvel::slice_bp(t, m, gt); });
            },
            py::arg("mask"), py::arg("g"))
        .def(
            "set_slice",
            [](Tensor& t, py::handle mask, py::handle src) {
                const Tensor& m = as_tensor(mask, "set_slice");
                // The mask goes through as_tensor but src through to_operand, so src may also be a
                // number or array. Both are resolved before the kernel starts writing into t.
                const Operand op = to_operand(src, "set_slice");
                gil_free({&t, &m, &op.get()}, [&] { tarvel::set_slice(t, m, op.get()); });
            },
            py::arg("mask"), py::arg("src"))
        .def(
            "set_slice_bp",
            [](const Tensor& t, py::handle mask, py::handle g, py::handle out_shape) {
                std::optional<tarvel::Shape> shape;
                // out_shape is converted before the mask and the gradient, so when several
                // arguments are bad, the shape is the one reported.
                if (!out_shape.is_none()) shape = to_shape(out_shape, "set_slice_bp");
                const Tensor& m = as_tensor(mask, "set_slice_bp");
                const Tensor& gt = as_tensor(g, "set_slice_bp");
                return gil_free({&t, &m, &gt}, [&] { return tarvel::set_slice_bp(t, m, gt, shape); });
            },
            py::arg("mask"), py::arg("g"), py::arg("out_shape") = py::none())
        .def(
            "advance_indexing_for_pyfun",
            [](const Tensor& x, py::handle n, py::handle m, py::handle k, py::handle mshape, py::handle strides,
               py::handle c_indice, py::handle result) {
                const char* where = "advance_indexing_for_pyfun";
                const auto d = to_description(n, m, k, mshape, strides, where);
                const Tensor& idx = as_tensor(c_indice, where);
                // The caller allocates result; the kernel fills it and the method itself returns
                // None. No shape check is made here before the kernel gets it.
                Tensor& out = as_mutable_tensor(result, where);
                // out is listed beside the inputs although it is written: gil_free is told about
                // each tensor the lambda touches. Leaving one out would hide its use from
                // gil_free.
                gil_free({&x, &idx, &out}, [&] { tarvel::advance_indexing(x, d, idx, out); });
            },
            py::arg("n"), py::arg("m"), py::arg("k"), py::arg("mshape"), py::arg("strides"), py::arg("c_indice"),
            py::arg("result"))
        .def(
            "advance_indexing_bp_for_pyfun",
            [](const Tensor& g, py::handle n, py::handle m, py::handle k, py::handle mshape, py::handle strides,
               py::handle c_indice, py::handle c_out) {
                const char* where = "advance_indexing_bp_for_pyfun";
                const auto d = to_description(n, m, k, mshape, strides, where);
                const Tensor& idx = as_tensor(c_indice, where);
                // c_out is the destination, again supplied by the caller, while the tensor the
                // method is called on is the gradient g and is only read.
                Tensor& out = as_mutable_tensor(c_out, where);
                gil_free({&g, &idx, &out}, [&] { tarvel::advance_indexing_bp(g, d, idx, out); });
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
                // Here the direction is reversed: the method's own tensor dst is written, and src
                // may be a number or array, since to_operand converts it.
                const Operand op = to_operand(src, where);
                gil_free({&dst, &idx, &op.get()}, [&] { tarvel::set_advance_indexing(dst, d, idx, op.get()); });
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
                const Shape s = to_shape(out_shape, where);
                // The output does not exist yet and so cannot stand in the tensor list; its
                // element count is added by hand. With 6 elements in g, 4 in idx and an out_shape
                // of (3, 5), the count passed is 6 + 4 + 15 = 25.
                return gil_free_sized(g.size() + idx.size() + shape_elements(s), {&g, &idx},
                                      [&] { return tarvel::set_advance_indexing_bp(g, d, idx, s); });
            },
            py::arg("n"), py::arg("m"), py::arg("k"), py::arg("mshape"), py::arg("strides"), py::arg("c_indice"),
            py::arg("out_shape"));
}

}  // namespace tarvel_bind
