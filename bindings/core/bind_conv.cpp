// Convolution, transposed-convolution and pooling operators of tarvel.
#include "bind.h"
#include "tarvel/conv.h"
#include "tarvel/errors.h"
#include "tarvel/pool.h"

namespace tarvel_bind {

namespace {

using tarvel::ConvPadding;
using tarvel::ConvSettings;
using tarvel::MaxPoolIndices;
using tarvel::PoolSettings;

// Binds the convolution and pooling operators as Python classes whose instances hold their
// settings and take tensors per call. Constructors turn Python arguments into ConvSettings or
// PoolSettings through per_axis, with the spatial count given in bind_conv fixing how many entries
// a setting needs. The _forward and _backward lambdas convert their arguments under the
// interpreter lock, then hand the kernel call to gil_free, which drops the lock only for large
// enough work. Max pooling also hands a MaxPoolIndices record from forward to backward, while
// average pooling needs at most the input shape.
std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// Subclasses of list and tuple count too. Other iterables do not, so per_axis sends them down its
// single-int path.
bool is_list_or_tuple(py::handle obj) { return PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()); }

// An int (same on every axis) or one int per axis; None (or [None]) gives `none_value` when allowed.
std::vector<std::int64_t> per_axis(py::handle obj, std::size_t spatial, const char* where, const char* what,
                                   const std::vector<std::int64_t>* none_value) {
    // Names both the operator and the setting in errors, e.g. "_Conv2D: stride needs 2 entries,
    // got 3".
    const std::string ctx = std::string(where) + ": " + what;
    if (obj.is_none()) {
        if (!none_value) throw tarvel::TypeError(ctx + " must be an int or a list of ints, got None");
        return *none_value;
    }
    if (is_list_or_tuple(obj)) {
        // An exact list is copied here, so n and the borrowed items stay valid even if an entry's
        // __index__, run by to_int below, changes the caller's list.
        const py::object items = sequence_items(obj);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        // Must come before the length check, so that [None] gives the default for two axes as well
        // as for one.
        if (n == 1 && PySequence_Fast_GET_ITEM(items.ptr(), 0) == Py_None && none_value) return *none_value;
        // A one-entry list is not spread over the axes: with spatial 2, [3] raises here while a
        // bare 3 becomes {3, 3}.
        if (static_cast<std::size_t>(n) != spatial)
            throw tarvel::ValueError(ctx + " needs " + std::to_string(spatial) + " entries, got " + std::to_string(n));
        std::vector<std::int64_t> out;
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_int(PySequence_Fast_GET_ITEM(items.ptr(), i), ctx.c_str()));
        return out;
    }
    // Floats and objects without __index__ are refused here, so that the message mentions the list
    // form as well and names the type given.
    if (PyFloat_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
        throw tarvel::TypeError(ctx + " must be an int or a list of ints, got " + type_name(obj));
    return std::vector<std::int64_t>(spatial, to_int(obj, ctx.c_str()));
}

// Strings are tested first because per_axis knows only ints and lists. None gets its own error,
// since the one from per_axis would not mention the string forms. An int 1 in two dimensions
// becomes {1, 1}.
ConvPadding conv_padding(py::handle obj, std::size_t spatial, const char* where) {
    if (PyUnicode_Check(obj.ptr())) return ConvPadding::from_string(obj.cast<std::string>(), where);
    if (obj.is_none()) throw tarvel::TypeError(std::string(where) + ": padding must be \"valid\", \"same\" or ints, got None");
    return ConvPadding::explicit_pad(per_axis(obj, spatial, where, "padding", nullptr));
}

ConvSettings conv_settings(py::handle out_channels, py::handle kernel, py::handle stride, py::handle padding,
                           py::handle group, py::handle dilation, std::size_t spatial, const char* where) {
    // Static, so that the pointers handed to per_axis stay valid. It returns a copy, so calls can
    // share them. Any spatial other than 1 gets two entries, which fits the 1 and 2 used in
    // bind_conv.
    static const std::vector<std::int64_t> ones1{1}, ones2{1, 1};
    const auto* ones = spatial == 1 ? &ones1 : &ones2;
    ConvSettings s;
    s.output_channels = to_int(out_channels, where);
    // The kernel has no default, so None raises; a None stride or dilation means 1 on every axis.
    s.kernel = per_axis(kernel, spatial, where, "kernel", nullptr);
    s.stride = per_axis(stride, spatial, where, "stride", ones);
    s.padding = conv_padding(padding, spatial, where);
    s.group = to_int(group, where);
    s.dilation = per_axis(dilation, spatial, where, "dilation", ones);
    return s;
}

// The pointer leads into the caller's Python object, which the running call keeps alive. A null
// result can go straight into gil_free, which skips it both when adding up elements and when
// registering tensors.
const Tensor* optional_tensor(py::handle obj, const char* where) {
    return obj.is_none() ? nullptr : &as_tensor(obj, where);
}

std::string op_name(py::handle obj, const char* where) {
    if (obj.is_none()) return "";
    if (!PyUnicode_Check(obj.ptr())) throw tarvel::TypeError(std::string(where) + ": name must be a str or None, got " + type_name(obj));
    return obj.cast<std::string>();
}

// Op and spatial must agree, because spatial alone decides how many entries the settings take. The
// lambdas keep cls_name as a bare pointer, so it has to outlive the class (bind_conv passes
// literals); fwd and bwd are built locally and are therefore captured by copy.
template <class Op>
void bind_conv_class(py::module_& ns, const char* cls_name, std::size_t spatial) {
    const std::string fwd = std::string(cls_name) + "._forward", bwd = std::string(cls_name) + "._backward";
    py::class_<Op>(ns, cls_name)
        .def(py::init([spatial, cls_name](py::handle out_channels, py::handle kernel, py::handle stride,
                                          py::handle padding, py::handle /*use_bias: recorded by the layer*/,
                                          py::handle group, py::handle dilation) {
                 return Op(conv_settings(out_channels, kernel, stride, padding, group, dilation, spatial, cls_name));
             }),
             py::arg("output_channels"), py::arg("kernel_size"), py::arg("stride"), py::arg("padding"),
             py::arg("use_bias"), py::arg("group"), py::arg("dilation_rate"))
        .def_property_readonly("name", &Op::name)
        .def("_forward",
             [fwd](const Op& op, py::handle w, py::handle b, py::handle x) {
                 const char* where = fwd.c_str();
                 const Tensor& wt = as_tensor(w, where);
                 const Tensor* bt = optional_tensor(b, where);
                 const Tensor& xt = as_tensor(x, where);
                 // The size is the sum over weight, bias and input. An input of 12288 elements
                 // with a weight of 432 gives 12720, below 16384, and keeps the lock; doubling the
                 // input to 24576 releases it. The result becomes a Python object only after the
                 // lock is back.
                 return gil_free({&wt, bt, &xt}, [&] { return op.forward(wt, bt, xt); });
             })
        .def("_backward", [bwd](const Op& op, py::handle w, py::handle b, py::handle x, py::handle g, py::handle k) {
            const char* where = bwd.c_str();
            // Read before any tensor is borrowed, so Python code run by its __index__ has finished
            // when the references are taken.
            const std::int64_t sel = to_int(k, where);
            const Tensor& wt = as_tensor(w, where);
            const Tensor* bt = optional_tensor(b, where);
            const Tensor& xt = as_tensor(x, where);
            const Tensor& gt = as_tensor(g, where);
            return gil_free({&wt, bt, &xt, &gt}, [&] { return op.backward(wt, bt, xt, gt, sel); });
        });
}

PoolSettings pool_settings(py::handle kernel, py::handle stride, py::handle padding, std::size_t spatial,
                           const char* where) {
    PoolSettings s;
    s.kernel = per_axis(kernel, spatial, where, "kernel", nullptr);
    // A None stride falls back to the kernel, so the kernel must be filled in first: kernel 3 with
    // stride None in two dimensions gives {3, 3} for both.
    s.stride = per_axis(stride, spatial, where, "stride", &s.kernel);
    // Unlike conv_padding, pooling takes no explicit amounts: ints and None raise a TypeError
    // here.
    if (!PyUnicode_Check(padding.ptr()))
        throw tarvel::TypeError(std::string(where) + ": padding must be \"valid\", \"same\" or \"none\", got " +
                                type_name(padding));
    const std::string text = padding.cast<std::string>();
    // "valid" and "none" are synonyms; both leave s.same as PoolSettings starts it.
    if (text == "same")
        s.same = true;
    else if (text != "valid" && text != "none")
        throw tarvel::ValueError(std::string(where) + ": padding must be \"valid\", \"same\" or \"none\", got \"" + text + "\"");
    return s;
}

// The check comes before the cast so that a wrong argument, None included, raises an error naming
// the operator. The reference points into the Python object, which must stay alive while it is
// used.
const MaxPoolIndices& as_indices(py::handle obj, const char* where) {
    if (!py::isinstance<MaxPoolIndices>(obj))
        throw tarvel::TypeError(std::string(where) + ": expected a MaxPoolIndices record, got " + type_name(obj));
    return obj.cast<const MaxPoolIndices&>();
}

// Shared by _forward and _forward_with_record. The result carries the output together with the
// record of the same call, so neither has to be read back from op, which other threads may be
// using.
tarvel::MaxPoolResult max_pool_forward(tarvel::MaxPool& op, py::handle x, const char* where) {
    const Tensor& xt = as_tensor(x, where);
    return gil_free({&xt}, [&] { return op.forward_recorded(xt); });
}

template <class Op>
void bind_max_pool(py::module_& ns, const char* cls_name, std::size_t spatial) {
    const std::string bwd = std::string(cls_name) + "._backward";
    py::class_<Op>(ns, cls_name)
        .def(py::init([spatial, cls_name](py::handle kernel, py::handle stride, py::handle padding, py::handle name) {
                 // pybind11 takes the unique_ptr as the holder of the instance, so the operator is
                 // never moved after it is built.
                 return std::make_unique<Op>(pool_settings(kernel, stride, padding, spatial, cls_name),
                                             op_name(name, cls_name));
             }),
             py::arg("kernel"), py::arg("stride"), py::arg("padding") = "valid", py::arg("name") = "")
        .def_property_readonly("name", [](const Op& op) { return op.name(); })
        .def("_forward", [cls_name](Op& op, py::handle x) { return max_pool_forward(op, x, cls_name).y; })
        // (output, record of this call): the record never mixes with another thread's forward
        .def("_forward_with_record",
             [cls_name](Op& op, py::handle x) {
                 tarvel::MaxPoolResult r = max_pool_forward(op, x, cls_name);
                 // The cast only drops const to match the registered holder type; no data is
                 // copied. Python shares ownership, so the record outlives later forwards of this
                 // operator.
                 return py::make_tuple(py::cast(std::move(r.y)), std::const_pointer_cast<MaxPoolIndices>(r.record));
             })
        .def("_get_maxpooling_indice",
             [](const Op& op) { return std::const_pointer_cast<MaxPoolIndices>(op.indices()); })
        .def("_backward", [bwd](const Op& op, py::handle g, py::handle record) {
            const char* where = bwd.c_str();
            const Tensor& gt = as_tensor(g, where);
            const MaxPoolIndices& r = as_indices(record, where);  // the caller's argument, immutable
            // Only the gradient is sized and registered, since InUse tracks tensors; the record
            // stays alive as an argument of the call.
            return gil_free({&gt}, [&] { return op.backward(gt, r); });
        });
}

// No record is kept here: _backward works from the gradient and, optionally, the shape of the
// forward input.
template <class Op>
void bind_avg_pool(py::module_& ns, const char* cls_name, std::size_t spatial) {
    const std::string bwd = std::string(cls_name) + "._backward";
    py::class_<Op>(ns, cls_name)
        .def(py::init([spatial, cls_name](py::handle kernel, py::handle stride, py::handle padding, py::handle name) {
                 return std::make_unique<Op>(pool_settings(kernel, stride, padding, spatial, cls_name),
                                             op_name(name, cls_name));
             }),
             py::arg("kernel"), py::arg("stride"), py::arg("padding") = "valid", py::arg("name") = "")
        .def_property_readonly("name", [](const Op& op) { return op.name(); })
        .def("_forward",
             [cls_name](Op& op, py::handle x) {
                 const Tensor& xt = as_tensor(x, cls_name);
                 return gil_free({&xt}, [&] { return op.forward(xt); });
             })
        .def(
            "_backward",
            [bwd](const Op& op, py::handle g, py::handle input_shape) {
                const char* where = bwd.c_str();
                const Tensor& gt = as_tensor(g, where);
                if (input_shape.is_none()) return gil_free({&gt}, [&] { return op.backward(gt); });
                const Shape s = to_shape(input_shape, where);
                // The input may be much larger than its gradient, so both count: 1024 gradient
                // elements with an input shape of {1, 16, 32, 32} give 1024 + 16384 = 17408,
                // enough to release the lock.
                return gil_free_sized(gt.size() + shape_elements(s), {&gt}, [&] { return op.backward(gt, s); });
            },
            py::arg("g"), py::arg("input_shape") = py::none());
}

}  // namespace

// The number beside each class is its count of spatial axes and must match the operator type.
void bind_conv(TensorClass& cls, py::module_& ns) {
    bind_conv_class<tarvel::Conv1D>(ns, "_Conv1D", 1);
    bind_conv_class<tarvel::Conv2D>(ns, "_Conv2D", 2);
    bind_conv_class<tarvel::ConvT2D>(ns, "_ConvT2D", 2);

    // The shared_ptr holder lets operator, result and Python own one record together; the methods
    // that return a shared_ptr to it depend on this holder.
    py::class_<MaxPoolIndices, std::shared_ptr<MaxPoolIndices>>(ns, "MaxPoolIndices")
        .def_property_readonly("input_shape", [](const MaxPoolIndices& r) { return py::cast(r.input_shape); })
        .def_property_readonly("indices", [](const MaxPoolIndices& r) { return r.flat_indices(); });

    bind_max_pool<tarvel::MaxPool1D>(ns, "_MaxPool1D", 1);
    bind_max_pool<tarvel::MaxPool2D>(ns, "_MaxPool2D", 2);
    bind_avg_pool<tarvel::AvgPool1D>(ns, "_AvgPool1D", 1);
    bind_avg_pool<tarvel::AvgPool2D>(ns, "_AvgPool2D", 2);
}

}  // namespace tarvel_bind
