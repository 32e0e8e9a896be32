// Free functions of the `tarvel` submodule: tile, where, concat/stack, top-k, cumsum, log-softmax, mask fills.
#include "bind.h"
#include "tarvel/errors.h"
#include "tarvel/functions.h"

namespace tarvel_bind {

namespace {

TensorList tensor_list_arg(py::handle obj, const char* where) {
    if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr()))
        throw tarvel::TypeError(std::string(where) + ": expected a list or tuple of core Tensors");
    return read_tensor_list(obj, where);
}

}  // namespace

void bind_functions(TensorClass&, py::module_& ns) {
    ns.def(
        "tile",
        [](py::handle t, py::handle reps) { return tarvel::tile(as_tensor(t, "tile"), to_int_list(reps, "tile")); },
        py::arg("t"), py::arg("reps"));
    ns.def(
        "TileGrad",
        [](py::handle g, py::handle shape, py::handle reps) {
            return tarvel::TileGrad(as_tensor(g, "TileGrad"), to_shape(shape, "TileGrad"), to_int_list(reps, "TileGrad"));
        },
        py::arg("g"), py::arg("shape"), py::arg("reps"));
    ns.def(
        "where",
        [](py::handle c, py::handle x, py::handle y) {
            const Tensor& cond = as_tensor(c, "where");
            const Operand a = to_operand(x, "where");
            const Operand b = to_operand(y, "where");
            return tarvel::where(cond, a.get(), b.get());
        },
        py::arg("c"), py::arg("x"), py::arg("y"));
    ns.def(
        "concat",
        [](py::handle tensors, py::handle axis) {
            const TensorList list = tensor_list_arg(tensors, "concat");
            return tarvel::concat(list.tensors, to_int(axis, "concat"));
        },
        py::arg("tensors"), py::arg("axis"));
    ns.def(
        "stack",
        [](py::handle tensors, py::handle axis) {
            const TensorList list = tensor_list_arg(tensors, "stack");
            return tarvel::stack(list.tensors, to_int(axis, "stack"));
        },
        py::arg("tensors"), py::arg("axis"));
    ns.def(
        "topK",
        [](py::handle t, py::handle k, py::handle axis, py::handle if_descent) {
            return tarvel::topK(as_tensor(t, "topK"), to_int(k, "topK"), to_int(axis, "topK"), to_flag(if_descent));
        },
        py::arg("t"), py::arg("k"), py::arg("axis"), py::arg("if_descent"));
    ns.def(
        "argtopK",
        [](py::handle t, py::handle k, py::handle axis, py::handle if_descent) {
            return tarvel::argtopK(as_tensor(t, "argtopK"), to_int(k, "argtopK"), to_int(axis, "argtopK"),
                                   to_flag(if_descent));
        },
        py::arg("t"), py::arg("k"), py::arg("axis"), py::arg("if_descent"));
    ns.def(
        "topKgrad",
        [](py::handle t, py::handle g, py::handle k, py::handle axis, py::handle if_descent) {
            return tarvel::topKgrad(as_tensor(t, "topKgrad"), as_tensor(g, "topKgrad"), to_int(k, "topKgrad"),
                                    to_int(axis, "topKgrad"), to_flag(if_descent));
        },
        py::arg("t"), py::arg("g"), py::arg("k"), py::arg("axis"), py::arg("if_descent"));
    ns.def(
        "cumsum", [](py::handle t, py::handle axis) { return tarvel::cumsum(as_tensor(t, "cumsum"), to_int(axis, "cumsum")); },
        py::arg("t"), py::arg("axis"));
    ns.def(
        "cumsumgrad",
        [](py::handle g, py::handle axis) { return tarvel::cumsumgrad(as_tensor(g, "cumsumgrad"), to_int(axis, "cumsumgrad")); },
        py::arg("g"), py::arg("axis"));
    ns.def(
        "log_softmax",
        [](py::handle t, py::handle dim) {
            return tarvel::log_softmax(as_tensor(t, "log_softmax"), to_int(dim, "log_softmax"));
        },
        py::arg("t"), py::arg("dim"));
    ns.def(
        "log_softmax_grad",
        [](py::handle g, py::handle out, py::handle dim) {
            return tarvel::log_softmax_grad(as_tensor(g, "log_softmax_grad"), as_tensor(out, "log_softmax_grad"),
                                            to_int(dim, "log_softmax_grad"));
        },
        py::arg("g"), py::arg("out"), py::arg("dim"));
    ns.def(
        "mask_fill_broadcast",
        [](py::handle t, py::handle mask, py::handle value) {
            return tarvel::mask_fill_broadcast(as_tensor(t, "mask_fill_broadcast"), as_tensor(mask, "mask_fill_broadcast"),
                                               to_real(value, "mask_fill_broadcast"));
        },
        py::arg("t"), py::arg("mask"), py::arg("value"));
    ns.def(
        "mask_fill_broadcast_back",
        [](py::handle g, py::handle t, py::handle mask) {
            return tarvel::mask_fill_broadcast_back(as_tensor(g, "mask_fill_broadcast_back"),
                                                    as_tensor(t, "mask_fill_broadcast_back"),
                                                    as_tensor(mask, "mask_fill_broadcast_back"));
        },
        py::arg("g"), py::arg("t"), py::arg("mask"));
}

}  // namespace tarvel_bind
