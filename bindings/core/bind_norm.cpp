// Batch and layer normalisation operators of tarvel.
#include "bind.h"
#include "tarvel/errors.h"
#include "tarvel/norm.h"

namespace tarvel_bind {

namespace {

using tarvel::BatchNormalization;
using tarvel::BatchNormSaved;
using tarvel::LayerNormalization;

// Binds batch and layer normalisation for Python. Both batch forwards run through
// batchnorm_forward, which checks the arguments and calls the operator inside gil_free; one
// returns just the output, the other also the saved statistics. Those statistics are then handed
// back to the batch _backward together with the inputs of the forward. Layer normalisation has no
// running statistics and no record, so its _backward works from the inputs and the gradient alone.
std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// Accepts None or a str and refuses everything else, so a name of 3 raises a TypeError instead of
// becoming the text of the number.
std::string op_name(py::handle obj, const char* where) {
    if (obj.is_none()) return "";
    if (!PyUnicode_Check(obj.ptr()))
        throw tarvel::TypeError(std::string(where) + ": name must be a str or None, got " + type_name(obj));
    return obj.cast<std::string>();
}

// Returns a reference to the Tensor that the Python object holds, so what the operator writes
// there is seen by the caller. as_tensor runs first so that a wrong type raises its error, with
// the name in where, and not pybind11's cast error.
Tensor& as_mutable_tensor(py::handle obj, const char* where) {
    as_tensor(obj, where);  // type check
    return obj.cast<Tensor&>();
}

// The isinstance test comes before the cast, so None or a foreign object gets a TypeError that
// names the expected type. The result refers into obj, which must stay alive while it is used.
const BatchNormSaved& as_saved(py::handle obj, const char* where) {
    if (!py::isinstance<BatchNormSaved>(obj))
        throw tarvel::TypeError(std::string(where) + ": saved_opa must be the BatchNormSaved of a forward, got " +
                                type_name(obj));
    return obj.cast<const BatchNormSaved&>();
}

// Shared by _forward and _forward_with_record, so both check arguments in the same order and
// report the same name in errors. It returns the whole result, and each caller picks the parts it
// needs.
tarvel::BatchNormResult batchnorm_forward(BatchNormalization& op, py::handle gamma, py::handle beta, py::handle x,
                                          py::handle train_mode, py::handle running_mean, py::handle running_var) {
    const char* where = "_BatchNormalization._forward";
    const Tensor& gt = as_tensor(gamma, where);
    const Tensor& bt = as_tensor(beta, where);
    const Tensor& xt = as_tensor(x, where);
    // Read here and not in the lambda: converting a Python object needs the GIL.
    const bool train = to_flag(train_mode);
    Tensor& mean = as_mutable_tensor(running_mean, where);
    Tensor& var = as_mutable_tensor(running_var, where);
    // mean and var are passed as mutable references, so they are listed beside the three inputs.
    return gil_free({&gt, &bt, &xt, &mean, &var}, [&] { return op.forward_saved(gt, bt, xt, train, mean, var); });
}

}  // namespace

// BatchNormSaved gets no Python constructor, so a script obtains one from an operator. Its
// shared_ptr holder lets Python and C++ own the same record.
void bind_norm(TensorClass& cls, py::module_& ns) {
    py::class_<BatchNormSaved, std::shared_ptr<BatchNormSaved>>(ns, "BatchNormSaved")
        .def_property_readonly("mean", [](const BatchNormSaved& s) { return Tensor(s.mean); })
        .def_property_readonly("batch_statistics", [](const BatchNormSaved& s) { return s.batch_statistics; })
        .def_property_readonly("epsilon", [](const BatchNormSaved& s) { return s.epsilon; });

    py::class_<BatchNormalization>(ns, "_BatchNormalization")
        .def(py::init([](py::handle affine, py::handle momentum, py::handle epsilon, py::handle name) {
                 const char* where = "_BatchNormalization";
                 // Handed over as a unique_ptr, so pybind11 takes ownership of this very object
                 // and the operator need not be copied or moved.
                 return std::make_unique<BatchNormalization>(to_flag(affine), to_real(momentum, where),
                                                             to_real(epsilon, where), op_name(name, where));
             }),
             py::arg("affine"), py::arg("momentum"), py::arg("epsilon"), py::arg("name") = "")
        .def_property_readonly("name", &BatchNormalization::name)
        .def("_forward",
             [](BatchNormalization& op, py::handle gamma, py::handle beta, py::handle x, py::handle train_mode,
                py::handle running_mean, py::handle running_var) {
                 // Only y is kept; the statistics in this call's result are dropped. A caller that
                 // wants exactly this call's record for _backward uses _forward_with_record.
                 return batchnorm_forward(op, gamma, beta, x, train_mode, running_mean, running_var).y;
             })
        // (output, saved_opa, saved_var) of this call: the statistics never mix with another thread's forward
        .def("_forward_with_record",
             [](BatchNormalization& op, py::handle gamma, py::handle beta, py::handle x, py::handle train_mode,
                py::handle running_mean, py::handle running_var) {
                 tarvel::BatchNormResult r = batchnorm_forward(op, gamma, beta, x, train_mode, running_mean, running_var);
                 // The const_pointer_cast is needed because the holder type is a shared_ptr to a
                 // non-const record; Python shares that record and sees only read-only properties.
                 // saved_var is wrapped in a Tensor object of its own.
                 return py::make_tuple(py::cast(std::move(r.y)), std::const_pointer_cast<BatchNormSaved>(r.saved_opa),
                                       py::cast(Tensor(*r.saved_var)));
             })
        .def("_backward",
             [](const BatchNormalization& op, py::handle gamma, py::handle beta, py::handle x, py::handle g,
                py::handle saved_opa, py::handle saved_var, py::handle k) {
                 const char* where = "_BatchNormalization._backward";
                 // Converted ahead of the tensors, so a bad k is reported first. Its value goes to
                 // the operator as given.
                 const std::int64_t sel = to_int(k, where);
                 const Tensor& gt = as_tensor(gamma, where);
                 const Tensor& bt = as_tensor(beta, where);
                 const Tensor& xt = as_tensor(x, where);
                 const Tensor& grad = as_tensor(g, where);
                 const BatchNormSaved& saved = as_saved(saved_opa, where);
                 const Tensor& var = as_tensor(saved_var, where);
                 // saved is not a Tensor and so is not in the list; the caller's argument keeps it
                 // alive during the call.
                 return gil_free({&gt, &bt, &xt, &grad, &var},
                                 [&] { return op.backward(gt, bt, xt, grad, saved, var, sel); });
             })
        .def("_get_saved_var", [](const BatchNormalization& op) { return Tensor(*op.saved_var()); })
        .def("_get_saved_opa",
             [](const BatchNormalization& op) { return std::const_pointer_cast<BatchNormSaved>(op.saved_opa()); });

    py::class_<LayerNormalization>(ns, "_LayerNormalization")
        .def(py::init([](py::handle affine, py::handle epsilon, py::handle name) {
                 const char* where = "_LayerNormalization";
                 // Returned by value, unlike the batch operator above, which is built behind a
                 // unique_ptr.
                 return LayerNormalization(to_flag(affine), to_real(epsilon, where), op_name(name, where));
             }),
             py::arg("affine"), py::arg("epsilon"), py::arg("name") = "")
        .def_property_readonly("name", &LayerNormalization::name)
        .def("_forward",
             [](const LayerNormalization& op, py::handle gamma, py::handle beta, py::handle x, py::handle train_mode) {
                 const char* where = "_LayerNormalization._forward";
                 const Tensor& gt = as_tensor(gamma, where);
                 const Tensor& bt = as_tensor(beta, where);
                 const Tensor& xt = as_tensor(x, where);
                 const bool train = to_flag(train_mode);
                 return gil_free({&gt, &bt, &xt}, [&] { return op.forward(gt, bt, xt, train); });
             })
        .def("_backward", [](const LayerNormalization& op, py::handle gamma, py::handle beta, py::handle x,
                             py::handle g, py::handle k) {
            const char* where = "_LayerNormalization._backward";
            const std::int64_t sel = to_int(k, where);
            const Tensor& gt = as_tensor(gamma, where);
            const Tensor& bt = as_tensor(beta, where);
            const Tensor& xt = as_tensor(x, where);
            const Tensor& grad = as_tensor(g, where);
            // gamma, beta and x have to be the ones the forward saw, since no saved record is
            // passed that could stand in for them.
            return gil_free({&gt, &bt, &xt, &grad}, [&] { return op.backward(gt, bt, xt, grad, sel); });
        });
}

}  // namespace tarvel_bind
