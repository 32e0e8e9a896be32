// Layer operators _Linear, _Activation, _Softmax and _Embedding: argument conversion and one library call.
#include "bind.h"
#include "tarvel/activation.h"
#include "tarvel/embedding.h"
#include "tarvel/errors.h"
#include "tarvel/linear.h"
#include "tarvel/softmax.h"

namespace tarvel_bind {

namespace {

// "name" kind: str or None; the object is kept so the attribute gives back what was passed.
std::string to_name(py::handle name, const char* where) {
    // The library gets an empty string for None, while the Python attribute still gives back None.
    if (name.is_none()) return "";
    // Checked before the cast so that the error can name the function and the type that was
    // passed.
    if (!PyUnicode_Check(name.ptr()))
        throw tarvel::TypeError(std::string(where) + ": name must be str or None, got " +
                                py::str(py::type::handle_of(name).attr("__name__")).cast<std::string>());
    return name.cast<std::string>();
}

// None becomes a null pointer, which is how an absent bias is passed to the library. Anything else
// must be a tensor.
const Tensor* optional_tensor(py::handle obj, const char* where) {
    return obj.is_none() ? nullptr : &as_tensor(obj, where);
}

// Pairs the library operator with the Python objects given to the constructor. use_bias is only
// stored and reported back; whether a call has a bias is decided by the b passed to _forward and
// _backward.
struct PyLinear {
    tarvel::Linear op;
    py::object use_bias;
    py::object name;
};

// The params are not kept as a Python object; what can be read back, kind and alpha, comes from
// op.
struct PyActivation {
    tarvel::Activation op;
    py::object name;
};

// The axis lives in op alone, so the Python property reads it from there.
struct PySoftmax {
    tarvel::Softmax op;
    py::object name;
};

// Holds the two table sizes in op and no weights: the table itself is passed to every call as w.
struct PyEmbedding {
    tarvel::Embedding op;
    py::object name;
};

std::vector<double> to_params(py::handle obj, const char* where) {
    // Rejects strings and other iterables before an item is read. An empty list is fine and gives
    // an empty vector.
    if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr()))
        throw tarvel::TypeError(std::string(where) + ": params must be a list or tuple of reals, got " +
                                py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
    std::vector<double> out;
    // The first item that is not a real number throws, and the partly filled vector is discarded
    // with it.
    for_each_item(obj, [&](py::handle item) { out.push_back(to_real(item, where)); });
    return out;
}

}  // namespace

void bind_layers(TensorClass& cls, py::module_& ns) {
    py::class_<PyLinear>(ns, "_Linear", "Dense operator y = x·w (+ b) along the last axis.")
        .def(py::init([](py::handle output_channels, py::object use_bias, py::object name) {
                 // Converted in its own statement, so a bad channel count is reported before a bad
                 // name.
                 const std::int64_t out = to_int(output_channels, "_Linear");
                 // The order inside the braces matters: C++ evaluates a braced list from left to
                 // right, so to_name reads name before the last element moves it away. With the
                 // two swapped, to_name would see an emptied object.
                 return PyLinear{tarvel::Linear(out, to_name(name, "_Linear")), std::move(use_bias), std::move(name)};
             }),
             py::arg("output_channels"), py::arg("use_bias") = true, py::arg("name") = "")
        .def_property_readonly("name", [](const PyLinear& self) { return self.name; })
        .def_property_readonly("use_bias", [](const PyLinear& self) { return self.use_bias; })
        .def_property_readonly("output_channels", [](const PyLinear& self) { return self.op.output_channels(); })
        .def("_forward",
             [](const PyLinear& self, py::handle w, py::handle b, py::handle x) {
                 // The labels include the parameter, so an error says which of w, b and x was
                 // wrong.
                 const Tensor& wt = as_tensor(w, "_Linear._forward: w");
                 const Tensor* bt = optional_tensor(b, "_Linear._forward: b");
                 const Tensor& xt = as_tensor(x, "_Linear._forward: x");
                 // bt may be null in this list, when b was None.
                 return gil_free({&wt, bt, &xt}, [&] { return self.op.forward(wt, bt, xt); });
             },
             py::arg("w"), py::arg("b"), py::arg("x"))
        .def("_backward",
             [](const PyLinear& self, py::handle w, py::handle b, py::handle x, py::handle g, py::handle k) {
                 const Tensor& wt = as_tensor(w, "_Linear._backward: w");
                 const Tensor* bt = optional_tensor(b, "_Linear._backward: b");
                 const Tensor& xt = as_tensor(x, "_Linear._backward: x");
                 const Tensor& gt = as_tensor(g, "_Linear._backward: g");
                 // k is passed on as an integer, with no range check here.
                 const std::int64_t sel = to_int(k, "_Linear._backward: k");
                 return gil_free({&wt, bt, &xt, &gt}, [&] { return self.op.backward(wt, bt, xt, gt, sel); });
             },
             py::arg("w"), py::arg("b"), py::arg("x"), py::arg("g"), py::arg("k"));

    py::class_<PyActivation>(ns, "_Activation", "Elementwise activation operator.")
        .def(py::init([](py::handle kind, py::handle params, py::object name) {
                 // Unlike name, kind may not be None: there is no default activation to fall back
                 // on.
                 if (!PyUnicode_Check(kind.ptr()))
                     throw tarvel::TypeError("_Activation: kind must be str, got " +
                                             py::str(py::type::handle_of(kind).attr("__name__")).cast<std::string>());
                 // The default for params is one list object shared by all calls that leave it
                 // out. That works because to_params only reads it and copies the numbers out.
                 std::vector<double> p = to_params(params, "_Activation");
                 // As in _Linear, name is read by to_name before it is moved into the struct.
                 return PyActivation{tarvel::Activation(kind.cast<std::string>(), p, to_name(name, "_Activation")),
                                     std::move(name)};
             }),
             py::arg("kind"), py::arg("params") = py::list(), py::arg("name") = "")
        .def_property_readonly("name", [](const PyActivation& self) { return self.name; })
        .def_property_readonly("kind", [](const PyActivation& self) { return tarvel::activation_kind_name(self.op.kind()); })
        .def_property_readonly("alpha", [](const PyActivation& self) { return self.op.alpha(); })
        .def("_forward",
             [](const PyActivation& self, py::handle x) {
                 const Tensor& xt = as_tensor(x, "_Activation._forward: x");
                 return gil_free({&xt}, [&] { return self.op.forward(xt); });
             },
             py::arg("x"))
        .def("_backward",
             [](const PyActivation& self, py::handle g, py::handle y, py::handle x) {
                 // The order here is g, y, x: the gradient, then the forward result, then the
                 // input. There is no k as in _Linear, because an activation has a single input to
                 // find a gradient for.
                 const Tensor& gt = as_tensor(g, "_Activation._backward: g");
                 const Tensor& yt = as_tensor(y, "_Activation._backward: y");
                 const Tensor& xt = as_tensor(x, "_Activation._backward: x");
                 return gil_free({&gt, &yt, &xt}, [&] { return self.op.backward(gt, yt, xt); });
             },
             py::arg("g"), py::arg("y"), py::arg("x"));

    py::class_<PySoftmax>(ns, "_Softmax", "Softmax along one axis.")
        .def(py::init([](py::handle axis, py::object name) {
                 // The braces again put to_name before the move. The two arguments in the
                 // parentheses of Softmax have no fixed order, so if axis and name are both wrong,
                 // either may be the one reported.
                 return PySoftmax{tarvel::Softmax(to_int(axis, "_Softmax: axis"), to_name(name, "_Softmax")), std::move(name)};
             }),
             py::arg("axis") = -1, py::arg("name") = "")
        .def_property_readonly("name", [](const PySoftmax& self) { return self.name; })
        .def_property_readonly("axis", [](const PySoftmax& self) { return self.op.axis(); })
        .def("_forward",
             [](const PySoftmax& self, py::handle x) {
                 // The axis was fixed at construction, so x is the only argument.
                 const Tensor& xt = as_tensor(x, "_Softmax._forward: x");
                 return gil_free({&xt}, [&] { return self.op.forward(xt); });
             },
             py::arg("x"))
        .def("_backward",
             [](const PySoftmax& self, py::handle g, py::handle y, py::handle x) {
                 // All three must be tensors; None is not accepted for y or x, even if only one of
                 // them is needed for the result.
                 const Tensor& gt = as_tensor(g, "_Softmax._backward: g");
                 const Tensor& yt = as_tensor(y, "_Softmax._backward: y");
                 const Tensor& xt = as_tensor(x, "_Softmax._backward: x");
                 return gil_free({&gt, &yt, &xt}, [&] { return self.op.backward(gt, yt, xt); });
             },
             py::arg("g"), py::arg("y"), py::arg("x"));

    py::class_<PyEmbedding>(ns, "_Embedding", "Lookup of table rows by whole-number indices.")
        .def(py::init([](py::handle num, py::handle dim, py::object name) {
                 // Sizes and name are converted inside one parenthesised call, whose argument
                 // order C++ leaves open, so with several bad arguments the one reported is not
                 // fixed. Only the move of name is certain to come last.
                 return PyEmbedding{tarvel::Embedding(to_int(num, "_Embedding: num_embeddings"),
                                                      to_int(dim, "_Embedding: embedding_dim"),
                                                      to_name(name, "_Embedding")),
                                    std::move(name)};
             }),
             py::arg("num_embeddings"), py::arg("embedding_dim"), py::arg("name") = "")
        .def_property_readonly("name", [](const PyEmbedding& self) { return self.name; })
        .def_property_readonly("num_embeddings", [](const PyEmbedding& self) { return self.op.num_embeddings(); })
        .def_property_readonly("embedding_dim", [](const PyEmbedding& self) { return self.op.embedding_dim(); })
        .def("_forward",
             [](const PyEmbedding& self, py::handle w, py::handle b, py::handle x) {
                 // w is the table and x holds the indices. As in _Linear, b may be None and then
                 // arrives as a null pointer.
                 const Tensor& wt = as_tensor(w, "_Embedding._forward: w");
                 const Tensor* bt = optional_tensor(b, "_Embedding._forward: b");
                 const Tensor& xt = as_tensor(x, "_Embedding._forward: x");
                 return gil_free({&wt, bt, &xt}, [&] { return self.op.forward(wt, bt, xt); });
             },
             py::arg("w"), py::arg("b"), py::arg("x"))
        .def("_backward",
             [](const PyEmbedding& self, py::handle w, py::handle b, py::handle x, py::handle g, py::handle k) {
                 // Takes the same five arguments in the same order as _Linear._backward, so both
                 // operators can be called in the same way.
                 const Tensor& wt = as_tensor(w, "_Embedding._backward: w");
                 const Tensor* bt = optional_tensor(b, "_Embedding._backward: b");
                 const Tensor& xt = as_tensor(x, "_Embedding._backward: x");
                 const Tensor& gt = as_tensor(g, "_Embedding._backward: g");
                 const std::int64_t sel = to_int(k, "_Embedding._backward: k");
                 return gil_free({&wt, bt, &xt, &gt}, [&] { return self.op.backward(wt, bt, xt, gt, sel); });
             },
             py::arg("w"), py::arg("b"), py::arg("x"), py::arg("g"), py::arg("k"));
}

}  // namespace tarvel_bind
