// In-place methods: they change the receiver and keep its Python identity.
#include "bind_util.h"
#include "tarvel/inplace.h"
#include "tarvel/shape.h"

namespace tarvel_bind {

using tarvel::BinaryOp;

namespace {

// Changes a Tensor's values or its layout from Python without making a new Python object. Value
// changes (arithmetic, unary functions, fills) run inside gil_free, whereas reshape_, transpose_
// and squeeze_ first call wait_layout_free and then alter the tensor with the lock held. Arguments
// are converted before the receiver is touched, so a failed conversion leaves it as it was.
template <BinaryOp Op>
void inplace(Tensor& t, py::handle o) {
    // Operators other than Add and Mul get the name "div_", so a new instantiation needs its own
    // case here.
    static const char* const where = Op == BinaryOp::Add ? "add_" : Op == BinaryOp::Mul ? "mult_" : "div_";
    const BinArg arg = to_bin_arg(o, where);
    if (arg.scalar) {
        gil_free({&t}, [&] { tarvel::binary_inplace(t, arg.value, Op); });
        return;
    }
    // Not a scalar, so arg.tensor is set and can be dereferenced.
    const Tensor& u = *arg.tensor;
    gil_free({&t, &u}, [&] { tarvel::binary_inplace(t, u, Op, where); });
}

template <void (*Fn)(Tensor&)>
void unary_inplace(Tensor& t) {
    gil_free({&t}, [&] { Fn(t); });
}

}  // namespace

void bind_inplace(TensorClass& cls, py::module_& ns) {
    // bind_fast installs an add_ of its own under this name, which replaces this one.
    cls.def("add_", &inplace<BinaryOp::Add>, py::arg("o"))
        .def("mult_", &inplace<BinaryOp::Mul>, py::arg("o"))
        .def("div_", &inplace<BinaryOp::Div>, py::arg("o"))
        .def("neg_", &unary_inplace<&tarvel::neg_>)
        .def("sqrt_", &unary_inplace<&tarvel::sqrt_>)
        .def("reciprocal_", &unary_inplace<&tarvel::reciprocal_>)
        .def(
            "fill_",
            [](py::object self, py::handle v) {
                // The receiver comes in as a Python object so that the same object can be
                // returned. pybind11 therefore does not check its type, and this does.
                Tensor* target = tensor_ptr(self);
                if (!target) throw tarvel::TypeError("fill_: the receiver must be a core Tensor");
                Tensor& t = *target;
                const BinArg arg = to_bin_arg(v, "fill_");
                // The value is read out before t is written, so a one-element tensor can be filled
                // from itself. A value of shape (1, 1) is accepted, one of shape (2,) is a
                // ValueError.
                const double value = arg.scalar ? arg.value : [&] {
                    if (arg.tensor->size() != 1)
                        throw tarvel::ValueError("fill_: the value must have one element, got shape " +
                                                 tarvel::shape_str(arg.tensor->shape()));
                    return (*arg.tensor)[0];
                }();
                gil_free({&t}, [&] { tarvel::fill_(t, value); });
                return self;
            },
            py::arg("v"))
        .def(
            "reshape_",
            [](Tensor& t, py::handle shape) {
                const Shape s = to_shape(shape, "reshape_");
                // The shape is about to change, so calls still using t must finish first.
                wait_layout_free({&t});
                tarvel::reshape_(t, s);
            },
            py::arg("shape"))
        .def(
            "transpose_",
            [](Tensor& t, py::handle dims) {
                const std::vector<std::int64_t> d = to_int_list(dims, "transpose_");
                // The permuted copy is made without the lock; t's own storage takes its values and t its shape
                // under the lock, as the core's transpose_ does.
                const Tensor permuted = gil_free({&t}, [&] { return tarvel::transpose(t, d); });
                // Other threads could start using t while the copy was being made, so this wait
                // has to come after it.
                wait_layout_free({&t});
                tarvel::overwrite_(t, permuted);
            },
            py::arg("dims"))
        .def(
            "squeeze_",
            [](Tensor& t, py::handle axis) {
                // The default of -1 reaches squeeze_ unchanged.
                const std::int64_t a = to_int(axis, "squeeze_");
                wait_layout_free({&t});
                tarvel::squeeze_(t, a);
            },
            py::arg("axis") = -1);
}

}  // namespace tarvel_bind
