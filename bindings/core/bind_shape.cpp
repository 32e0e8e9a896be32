// Shape operations (new tensors).
#include "bind_util.h"
#include "tarvel/shape.h"

namespace tarvel_bind {

namespace {
// Consumes the vector: each tensor is moved into its Python object, so pieces must not be used
// afterwards. It creates Python objects and therefore has to run with the GIL held, after gil_free
// has returned. An empty vector gives an empty list.
py::list tensor_list(std::vector<Tensor>&& pieces) {
    py::list out(pieces.size());
    // A list made with a size starts with unset slots, so each index must be filled before Python
    // code sees it.
    for (std::size_t i = 0; i < pieces.size(); ++i) out[i] = py::cast(std::move(pieces[i]));
    return out;
}
// Builds the permutation that reverses the axes: with ndim 3, k = 0, 1, 2 gives 2, 1, 0. A tensor
// with ndim 0 gives an empty list.
std::vector<std::int64_t> reversed_axes(const Tensor& t) {
    std::vector<std::int64_t> axes(static_cast<std::size_t>(t.ndim()));
    for (std::size_t k = 0; k < axes.size(); ++k) axes[k] = t.ndim() - 1 - static_cast<std::int64_t>(k);
    return axes;
}
}  // namespace

void bind_shape(TensorClass& cls, py::module_& ns) {
    cls.def(
           "reshape",
           [](const Tensor& t, py::handle shape) {
               const Shape s = to_shape(shape, "reshape");
               return gil_free({&t}, [&] { return tarvel::reshape(t, s); });
           },
           py::arg("shape"))
        .def(
            "transpose",
            [](const Tensor& t, py::handle dims) {
                // Left out (the default, Ellipsis), dims reverses the axes, counted in the layout the kernel
                // reads: a layout change that waits before the call may replace the one seen now. A default
                // rather than a second overload keeps the explicit form's dispatch as it was.
                if (dims.ptr() == Py_Ellipsis)
                    return gil_free({&t}, [&] { return tarvel::transpose(t, reversed_axes(t)); });
                // Explicit dims do not depend on the tensor's layout, so they can be read before
                // gil_free, unlike the reversed default above.
                const std::vector<std::int64_t> d = to_int_list(dims, "transpose");
                return gil_free({&t}, [&] { return tarvel::transpose(t, d); });
            },
            py::arg("dims") = py::ellipsis())
        .def(
            "flatten",
            [](const Tensor& t, py::handle start, py::handle end) {
                // start is converted before end, so its error wins if both are bad. The defaults 0
                // and -1 are passed on as they are; resolving a negative axis is left to the
                // kernel.
                const std::int64_t s = to_int(start, "flatten"), e = to_int(end, "flatten");
                return gil_free({&t}, [&] { return tarvel::flatten(t, s, e); });
            },
            py::arg("start") = 0, py::arg("end") = -1)
        .def(
            "squeeze",
            [](const Tensor& t, py::handle axis) {
                // The default axis is -1 here but 0 in unsqueeze, so the two calls without
                // arguments need not undo each other.
                const std::int64_t a = to_int(axis, "squeeze");
                return gil_free({&t}, [&] { return tarvel::squeeze(t, a); });
            },
            py::arg("axis") = -1)
        .def(
            "unsqueeze",
            [](const Tensor& t, py::handle axis) {
                const std::int64_t a = to_int(axis, "unsqueeze");
                return gil_free({&t}, [&] { return tarvel::unsqueeze(t, a); });
            },
            py::arg("axis") = 0)
        .def(
            "swapaxis",
            [](const Tensor& t, py::handle a1, py::handle a2) {
                const std::int64_t x = to_int(a1, "swapaxis"), y = to_int(a2, "swapaxis");
                return gil_free({&t}, [&] { return tarvel::swapaxis(t, x, y); });
            },
            py::arg("a1"), py::arg("a2"))
        .def(
            "flip",
            [](const Tensor& t, py::handle dims) {
                const std::vector<std::int64_t> d = to_int_list(dims, "flip");
                return gil_free({&t}, [&] { return tarvel::flip(t, d); });
            },
            py::arg("dims"))
        .def(
            "broadcast",
            [](const Tensor& a, py::handle b) {
                const Tensor& u = as_tensor(b, "broadcast");
                auto pair = gil_free({&a, &u}, [&] { return tarvel::broadcast(a, u); });
                // The tuple keeps the order of the operands: first the result for a, then the one
                // for b.
                return py::make_tuple(py::cast(std::move(pair.first)), py::cast(std::move(pair.second)));
            },
            py::arg("b"))
        .def(
            "broadcast_to",
            [](const Tensor& a, py::handle ref) {
                const Tensor& r = as_tensor(ref, "broadcast_to");
                // The count passed is the sum of both sizes: 3 elements in a and 6 in ref give 9.
                return gil_free_sized(a.size() + r.size(), {&a, &r}, [&] { return tarvel::broadcast_to(a, r); });
            },
            py::arg("ref"))
        .def(
            "split",
            [](const Tensor& t, py::handle sections, py::handle axis) {
                // split takes a list of integers while chunk takes a single one; both return a
                // Python list built by tensor_list.
                const std::vector<std::int64_t> s = to_int_list(sections, "split");
                const std::int64_t a = to_int(axis, "split");
                return tensor_list(gil_free({&t}, [&] { return tarvel::split(t, s, a); }));
            },
            py::arg("sections"), py::arg("axis") = 0)
        .def(
            "chunk",
            [](const Tensor& t, py::handle n, py::handle axis) {
                // n is not checked for zero or negative values here; it reaches tarvel::chunk as
                // given.
                const std::int64_t k = to_int(n, "chunk"), a = to_int(axis, "chunk");
                return tensor_list(gil_free({&t}, [&] { return tarvel::chunk(t, k, a); }));
            },
            py::arg("n"), py::arg("axis") = 0);
}

}  // namespace tarvel_bind
