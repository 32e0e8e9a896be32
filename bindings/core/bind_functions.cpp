// Free functions of the `tarvel` submodule: tile, where, concat/stack, top-k, cumsum, log-softmax, mask fills.
#include "bind.h"
#include "tarvel/errors.h"
#include "tarvel/functions.h"

namespace tarvel_bind {

namespace {

// Exposes library functions that build a new tensor from one or more others, along with the
// gradient functions that belong to some of them. The lambdas take bare handles, so pybind11
// converts nothing itself: helpers such as as_tensor and to_int do it and are given the function's
// name for their errors. The order is the same throughout: convert the arguments while the
// interpreter lock is held, then make one library call inside a gil_free variant that is told
// which tensors are in use. The concat and stack bindings go through tensor_list_arg, which turns
// down other containers before the elements are read.
TensorList tensor_list_arg(py::handle obj, const char* where) {
    // Subclasses of list and tuple pass; a generator or another iterable does not.
    if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr()))
        throw tarvel::TypeError(std::string(where) + ": expected a list or tuple of core Tensors");
    return read_tensor_list(obj, where);
}

}  // namespace

// None of the parameters has a default, so every argument must be given, by position or by the
// keyword named in py::arg.
void bind_functions(TensorClass&, py::module_& ns) {
    ns.def(
        "tile",
        [](py::handle t, py::handle reps) {
            const Tensor& x = as_tensor(t, "tile");
            const std::vector<std::int64_t> r = to_int_list(reps, "tile");
            std::int64_t n = x.size();
            // For 6 elements and reps (2, 3), n goes 6, 12, 36. A count of zero or less makes n
            // zero, so n does not turn negative; judging such counts is left to tile.
            for (const std::int64_t k : r) n = k > 0 ? shape_elements({n, k}) : 0;  // the result's size
            // The size passed on is that of the result, since the input's says little about the
            // work: one element tiled 1000 times means 1000 elements to write.
            return gil_free_sized(n, {&x}, [&] { return tarvel::tile(x, r); });
        },
        py::arg("t"), py::arg("reps"));
    ns.def(
        "TileGrad",
        [](py::handle g, py::handle shape, py::handle reps) {
            // Only g is a tensor. The shape and the repeat counts become C++ values first, so no
            // Python object is touched inside gil_free.
            const Tensor& gt = as_tensor(g, "TileGrad");
            const Shape s = to_shape(shape, "TileGrad");
            const std::vector<std::int64_t> r = to_int_list(reps, "TileGrad");
            return gil_free({&gt}, [&] { return tarvel::TileGrad(gt, s, r); });
        },
        py::arg("g"), py::arg("shape"), py::arg("reps"));
    ns.def(
        "where",
        [](py::handle c, py::handle x, py::handle y) {
            // The condition has to be a tensor already, while x and y go through to_operand. Their
            // Operand objects are named locals because get() is used until the library call has
            // finished.
            const Tensor& cond = as_tensor(c, "where");
            const Operand a = to_operand(x, "where");
            const Operand b = to_operand(y, "where");
            return gil_free({&cond, &a.get(), &b.get()}, [&] { return tarvel::where(cond, a.get(), b.get()); });
        },
        py::arg("c"), py::arg("x"), py::arg("y"));
    ns.def(
        "concat",
        [](py::handle tensors, py::handle axis) {
            // The list must stay in scope for the whole call, as the library works on
            // list.tensors. The number of tensors is known only at run time, hence gil_free_list
            // instead of a braced list.
            const TensorList list = tensor_list_arg(tensors, "concat");
            const std::int64_t a = to_int(axis, "concat");
            return gil_free_list(list.tensors, [&] { return tarvel::concat(list.tensors, a); });
        },
        py::arg("tensors"), py::arg("axis"));
    ns.def(
        "stack",
        [](py::handle tensors, py::handle axis) {
            // Converted just as for concat. The container check does not look at the length, so it
            // lets an empty list through.
            const TensorList list = tensor_list_arg(tensors, "stack");
            const std::int64_t a = to_int(axis, "stack");
            return gil_free_list(list.tensors, [&] { return tarvel::stack(list.tensors, a); });
        },
        py::arg("tensors"), py::arg("axis"));
    ns.def(
        "topK",
        [](py::handle t, py::handle k, py::handle axis, py::handle if_descent) {
            const Tensor& x = as_tensor(t, "topK");
            // k is converted before axis, so when both are wrong the error is about k.
            const std::int64_t n = to_int(k, "topK"), a = to_int(axis, "topK");
            const bool d = to_flag(if_descent);
            return gil_free({&x}, [&] { return tarvel::topK(x, n, a, d); });
        },
        py::arg("t"), py::arg("k"), py::arg("axis"), py::arg("if_descent"));
    ns.def(
        "argtopK",
        [](py::handle t, py::handle k, py::handle axis, py::handle if_descent) {
            // Takes the same arguments in the same order as topK, so a caller can ask for values
            // and indices with identical calls.
            const Tensor& x = as_tensor(t, "argtopK");
            const std::int64_t n = to_int(k, "argtopK"), a = to_int(axis, "argtopK");
            const bool d = to_flag(if_descent);
            return gil_free({&x}, [&] { return tarvel::argtopK(x, n, a, d); });
        },
        py::arg("t"), py::arg("k"), py::arg("axis"), py::arg("if_descent"));
    ns.def(
        "topKgrad",
        [](py::handle t, py::handle g, py::handle k, py::handle axis, py::handle if_descent) {
            // Nothing is remembered from the forward call, so the caller must pass the same k,
            // axis and if_descent again for g to line up with the elements that were chosen.
            const Tensor& x = as_tensor(t, "topKgrad");
            const Tensor& gt = as_tensor(g, "topKgrad");
            const std::int64_t n = to_int(k, "topKgrad"), a = to_int(axis, "topKgrad");
            const bool d = to_flag(if_descent);
            return gil_free({&x, &gt}, [&] { return tarvel::topKgrad(x, gt, n, a, d); });
        },
        py::arg("t"), py::arg("g"), py::arg("k"), py::arg("axis"), py::arg("if_descent"));
    ns.def(
        "cumsum",
        [](py::handle t, py::handle axis) {
            // The axis is passed on as given, negative values included; no range check is made
            // here.
            const Tensor& x = as_tensor(t, "cumsum");
            const std::int64_t a = to_int(axis, "cumsum");
            return gil_free({&x}, [&] { return tarvel::cumsum(x, a); });
        },
        py::arg("t"), py::arg("axis"));
    ns.def(
        "cumsumgrad",
        [](py::handle g, py::handle axis) {
            // No forward input is needed: a running sum is linear, so its derivative does not
            // depend on the values summed.
            const Tensor& gt = as_tensor(g, "cumsumgrad");
            const std::int64_t a = to_int(axis, "cumsumgrad");
            return gil_free({&gt}, [&] { return tarvel::cumsumgrad(gt, a); });
        },
        py::arg("g"), py::arg("axis"));
    ns.def(
        "log_softmax",
        [](py::handle t, py::handle dim) {
            const Tensor& x = as_tensor(t, "log_softmax");
            const std::int64_t d = to_int(dim, "log_softmax");
            return gil_free({&x}, [&] { return tarvel::log_softmax(x, d); });
        },
        py::arg("t"), py::arg("dim"));
    ns.def(
        "log_softmax_grad",
        [](py::handle g, py::handle out, py::handle dim) {
            // Takes the forward result `out` instead of the input, because the softmax values that
            // the derivative needs are exp(out).
            const Tensor& gt = as_tensor(g, "log_softmax_grad");
            const Tensor& o = as_tensor(out, "log_softmax_grad");
            const std::int64_t d = to_int(dim, "log_softmax_grad");
            return gil_free({&gt, &o}, [&] { return tarvel::log_softmax_grad(gt, o, d); });
        },
        py::arg("g"), py::arg("out"), py::arg("dim"));
    ns.def(
        "mask_fill_broadcast",
        [](py::handle t, py::handle mask, py::handle value) {
            const Tensor& x = as_tensor(t, "mask_fill_broadcast");
            const Tensor& m = as_tensor(mask, "mask_fill_broadcast");
            // The fill value becomes a plain double, so it is not among the tensors listed for
            // gil_free.
            const double v = to_real(value, "mask_fill_broadcast");
            return gil_free({&x, &m}, [&] { return tarvel::mask_fill_broadcast(x, m, v); });
        },
        py::arg("t"), py::arg("mask"), py::arg("value"));
    ns.def(
        "mask_fill_broadcast_back",
        [](py::handle g, py::handle t, py::handle mask) {
            // The fill value is not a parameter, because filled positions hold a constant and pass
            // no gradient to t.
            const Tensor& gt = as_tensor(g, "mask_fill_broadcast_back");
            const Tensor& x = as_tensor(t, "mask_fill_broadcast_back");
            const Tensor& m = as_tensor(mask, "mask_fill_broadcast_back");
            return gil_free({&gt, &x, &m}, [&] { return tarvel::mask_fill_broadcast_back(gt, x, m); });
        },
        py::arg("g"), py::arg("t"), py::arg("mask"));
}

}  // namespace tarvel_bind
