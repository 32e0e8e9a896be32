// Reductions, sorting, trace and matrix products.
#include "bind_util.h"
#include "tarvel/linalg.h"
#include "tarvel/reduce.h"

namespace tarvel_bind {

namespace {

// Accepts lists, tuples and their subclasses; a numpy array or a lone int gives false. spread
// relies on this to tell axes from a flag: var([0]) reduces along axis 0, while var(0) hands the 0
// to to_flag.
bool is_seq(py::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

// sum/mean/median/min/max: (t) over everything, or (t, axes, keepdims=False).
template <Tensor (*All)(const Tensor&), Tensor (*Along)(const Tensor&, const tarvel::Axes&, bool)>
Tensor reduction(const Tensor& t, py::handle axes, py::handle keepdims, const char* where) {
    // With axes None, keepdims is dropped without being converted, so even a value that to_flag
    // would reject goes unnoticed here.
    if (axes.is_none()) return gil_free({&t}, [&] { return All(t); });
    // The Python arguments become plain C++ values before gil_free, so the lambda touches no
    // Python object. Keep new conversions on this side of the call.
    const tarvel::Axes a = to_axes(axes, where);
    const bool keep = to_flag(keepdims);
    return gil_free({&t}, [&] { return Along(t, a, keep); });
}

// var/std: (t), (t, unbiased), (t, axes, keepdims), (t, axes, keepdims, unbiased).
template <bool Std>
Tensor spread(const Tensor& t, py::handle a1, py::handle a2, py::handle a3) {
    const char* where = Std ? "std" : "var";
    // The type of the first argument picks the call form. For a list or tuple the slots mean axes,
    // keepdims, unbiased: var([0], True) gives keep = true and, with a3 left at None, unbiased =
    // true.
    if (is_seq(a1)) {
        const tarvel::Axes axes = to_axes(a1, where);
        const bool keep = a2.is_none() ? false : to_flag(a2);
        const bool unbiased = a3.is_none() ? true : to_flag(a3);
        return gil_free({&t},
                        [&] { return Std ? tarvel::std(t, axes, keep, unbiased) : tarvel::var(t, axes, keep, unbiased); });
    }
    // Here the first slot can only hold the unbiased flag, so a second or third argument has no
    // meaning. std(0, True) raises a TypeError instead of quietly reading 0 as an axis; the caller
    // has to write std([0], True).
    if (!a2.is_none() || !a3.is_none())
        throw tarvel::TypeError(std::string(where) + ": axes must be a list or tuple when keepdims is given");
    // The whole-tensor form takes its flag from the first slot although Python names it axes:
    // var(False) sets unbiased = false, and var() falls back to true.
    const bool unbiased = a1.is_none() ? true : to_flag(a1);
    return gil_free({&t}, [&] { return Std ? tarvel::std(t, unbiased) : tarvel::var(t, unbiased); });
}

// Max is fixed at compile time and selects both the kernel and the name used in error messages.
// The Python keyword is keepdim here, not keepdims as in the other reductions, so renaming it
// would break callers.
template <bool Max>
Tensor arg_extreme(const Tensor& t, py::handle axes, py::handle keepdim) {
    const char* where = Max ? "argmax" : "argmin";
    if (axes.is_none()) return gil_free({&t}, [&] { return Max ? tarvel::argmax(t) : tarvel::argmin(t); });
    const tarvel::Axes a = to_axes(axes, where);
    const bool keep = to_flag(keepdim);
    return gil_free({&t}, [&] { return Max ? tarvel::argmax(t, a, keep) : tarvel::argmin(t, a, keep); });
}

template <Tensor (*Fn)(const Tensor&, const Tensor&, bool, bool)>
Tensor product(const Tensor& a, py::handle b, py::handle ta, py::handle tb, const char* where) {
    // Binds to the tensor behind b, which the running Python call keeps alive. It is resolved
    // before the flags, so a wrong b is reported ahead of a wrong ta or tb.
    const Tensor& u = as_tensor(b, where);
    const bool x = to_flag(ta), y = to_flag(tb);
    return gil_free({&a, &u}, [&] { return Fn(a, u, x, y); });
}

}  // namespace

void bind_reduce(TensorClass& cls, py::module_& ns) {
    // The helpers test for None to detect an omitted argument, so passing None explicitly behaves
    // the same as leaving it out.
    const auto none = py::none();
    cls.def(
           "sum",
           [](const Tensor& t, py::handle axes, py::handle keep) {
               // The same name appears twice because tarvel::sum is overloaded: the template's
               // parameter types pick the (t) overload for All and the (t, axes, keep) overload
               // for Along.
               return reduction<&tarvel::sum, &tarvel::sum>(t, axes, keep, "sum");
           },
           py::arg("axes") = none, py::arg("keepdims") = false)
        .def(
            "mean",
            [](const Tensor& t, py::handle axes, py::handle keep) {
                return reduction<&tarvel::mean, &tarvel::mean>(t, axes, keep, "mean");
            },
            py::arg("axes") = none, py::arg("keepdims") = false)
        .def(
            "median",
            [](const Tensor& t, py::handle axes, py::handle keep) {
                return reduction<&tarvel::median, &tarvel::median>(t, axes, keep, "median");
            },
            py::arg("axes") = none, py::arg("keepdims") = false)
        .def(
            "min",
            [](const Tensor& t, py::handle axes, py::handle keep) {
                return reduction<&tarvel::min, &tarvel::min>(t, axes, keep, "min");
            },
            py::arg("axes") = none, py::arg("keepdims") = false)
        .def(
            "max",
            [](const Tensor& t, py::handle axes, py::handle keep) {
                return reduction<&tarvel::max, &tarvel::max>(t, axes, keep, "max");
            },
            py::arg("axes") = none, py::arg("keepdims") = false)
        .def("var", &spread<false>, py::arg("axes") = none, py::arg("keepdims") = none, py::arg("unbiased") = none)
        .def("std", &spread<true>, py::arg("axes") = none, py::arg("keepdims") = none, py::arg("unbiased") = none)
        .def("argmax", &arg_extreme<true>, py::arg("axes") = none, py::arg("keepdim") = false)
        .def("argmin", &arg_extreme<false>, py::arg("axes") = none, py::arg("keepdim") = false)
        .def(
            "l2_norm",
            [](const Tensor& t, py::handle axis, py::handle keep) -> py::object {
                // The result type depends on the call: one value without axis, a tuple of two with
                // it. That is why the lambda returns py::object and casts by hand; keepdims is
                // ignored in this branch.
                if (axis.is_none()) return py::cast(gil_free({&t}, [&] { return tarvel::l2_norm(t); }));
                const std::int64_t a = to_int(axis, "l2_norm");
                const bool k = to_flag(keep);
                auto pair = gil_free({&t}, [&] { return tarvel::l2_norm(t, a, k); });
                // Building Python objects needs the GIL, so the casts wait until gil_free has
                // returned. Moving each half hands its storage over without a copy.
                return py::make_tuple(py::cast(std::move(pair.first)), py::cast(std::move(pair.second)));
            },
            py::arg("axis") = none, py::arg("keepdims") = false)
        .def(
            "l2_norm_grad",
            [](const Tensor& x, py::handle g, py::handle sumsq, py::handle axis) {
                const Tensor& gt = as_tensor(g, "l2_norm_grad");
                const Tensor& st = as_tensor(sumsq, "l2_norm_grad");
                // Unlike in l2_norm, axis is required here, and None has no special branch: it
                // goes to to_int like any other value.
                const std::int64_t a = to_int(axis, "l2_norm_grad");
                return gil_free({&x, &gt, &st}, [&] { return tarvel::l2_norm_grad(x, gt, st, a); });
            },
            py::arg("g"), py::arg("sumsq"), py::arg("axis"))
        .def(
            "sort",
            [](const Tensor& t, py::handle axis, py::handle desc, py::handle stable) {
                // The default -1 reaches tarvel::sort unchanged; nothing here wraps or
                // range-checks the axis, so that is left to the kernel.
                const std::int64_t a = to_int(axis, "sort");
                const bool d = to_flag(desc), s = to_flag(stable);
                return gil_free({&t}, [&] { return tarvel::sort(t, a, d, s); });
            },
            py::arg("axis") = -1, py::arg("descending") = false, py::arg("stable") = true)
        .def(
            "argsort",
            [](const Tensor& t, py::handle axis, py::handle desc, py::handle stable) {
                const std::int64_t a = to_int(axis, "argsort");
                // Parameters, order and defaults match those of sort, so one set of arguments can
                // be given to both. Change them together.
                const bool d = to_flag(desc), s = to_flag(stable);
                return gil_free({&t}, [&] { return tarvel::argsort(t, a, d, s); });
            },
            py::arg("axis") = -1, py::arg("descending") = false, py::arg("stable") = true)
        .def(
            "trace",
            [](const Tensor& t, py::handle k) {
                // k goes to the kernel as converted, with no check against the tensor's shape, and
                // 0 is used when it is left out.
                const std::int64_t d = to_int(k, "trace");
                return gil_free({&t}, [&] { return tarvel::trace(t, d); });
            },
            py::arg("k") = 0)
        .def(
            "mult2D",
            [](const Tensor& a, py::handle b, py::handle ta, py::handle tb) {
                // mult2D, bmm and matmul share product and differ in the kernel and the name shown
                // in errors. The integer defaults 0 for ta and tb go through to_flag as well, so 0
                // and False are interchangeable.
                return product<&tarvel::mult2D>(a, b, ta, tb, "mult2D");
            },
            py::arg("b"), py::arg("ta") = 0, py::arg("tb") = 0)
        .def(
            "bmm",
            [](const Tensor& a, py::handle b, py::handle ta, py::handle tb) {
                return product<&tarvel::bmm>(a, b, ta, tb, "bmm");
            },
            py::arg("b"), py::arg("ta") = 0, py::arg("tb") = 0)
        .def(
            "matmul",
            [](const Tensor& a, py::handle b, py::handle ta, py::handle tb) {
                return product<&tarvel::matmul>(a, b, ta, tb, "matmul");
            },
            py::arg("b"), py::arg("ta") = 0, py::arg("tb") = 0);
}

}  // namespace tarvel_bind
