// Elementwise arithmetic, unary math, comparisons, logical operations and value tests (new tensors).
#include "bind_util.h"

namespace tarvel_bind {

using tarvel::BinaryOp;
using tarvel::UnaryOp;

namespace {

// Exposes the elementwise kernels as Tensor methods and Python operators. The templates bin and un
// turn an operation code into a function of its own, so that each can be bound by plain pointer.
// Binary methods go through binary_call, which takes the right-hand side as any Python object,
// while unary ones go straight to gil_free. The operator forms share these paths but first test
// the other operand, so that Python can try its reflected method.
template <BinaryOp Op>
Tensor bin(const Tensor& t, py::handle o) {
    return binary_call(t, o, Op);
}

// There is no argument to convert besides the tensor, so the kernel call can go to gil_free at
// once, with t both giving the size and registered as in use.
template <UnaryOp Op>
Tensor un(const Tensor& t) {
    return gil_free({&t}, [&] { return tarvel::unary(t, Op); });
}

}  // namespace

void bind_elementwise(TensorClass& cls, py::module_& ns) {
    // These named methods make no is_operand test, so an unsupported argument is left to
    // binary_call instead of giving NotImplemented. The keyword differs between methods (o or b)
    // and is part of the Python interface: renaming it breaks callers that write maximum(b=x).
    cls.def("add", &bin<BinaryOp::Add>, py::arg("o"))
        .def("sub", &bin<BinaryOp::Sub>, py::arg("o"))
        .def("mult", &bin<BinaryOp::Mul>, py::arg("o"))
        .def("div", &bin<BinaryOp::Div>, py::arg("o"))
        .def("element_pow", &bin<BinaryOp::Pow>, py::arg("b"))
        .def("maximum", &bin<BinaryOp::Maximum>, py::arg("b"))
        .def("minimum", &bin<BinaryOp::Minimum>, py::arg("b"))
        .def("equal", &bin<BinaryOp::Equal>, py::arg("o"))
        .def("not_equal", &bin<BinaryOp::NotEqual>, py::arg("o"))
        .def("less", &bin<BinaryOp::Less>, py::arg("o"))
        .def("greater", &bin<BinaryOp::Greater>, py::arg("o"))
        .def("less_equal", &bin<BinaryOp::LessEqual>, py::arg("o"))
        .def("greater_equal", &bin<BinaryOp::GreaterEqual>, py::arg("o"))
        .def("logical_and", &bin<BinaryOp::LogicalAnd>, py::arg("o"))
        .def("logical_or", &bin<BinaryOp::LogicalOr>, py::arg("o"))
        .def("logical_xor", &bin<BinaryOp::LogicalXor>, py::arg("o"));

    cls.def("neg", &un<UnaryOp::Neg>)
        .def("sqr", &un<UnaryOp::Sqr>)
        .def("exp", &un<UnaryOp::Exp>)
        .def("log", &un<UnaryOp::Log>)
        .def("sqrt", &un<UnaryOp::Sqrt>)
        .def("abs", &un<UnaryOp::Abs>)
        .def("sin", &un<UnaryOp::Sin>)
        .def("cos", &un<UnaryOp::Cos>)
        .def("tan", &un<UnaryOp::Tan>)
        .def("sinh", &un<UnaryOp::Sinh>)
        .def("cosh", &un<UnaryOp::Cosh>)
        .def("tanh", &un<UnaryOp::Tanh>)
        .def("acos", &un<UnaryOp::Acos>)
        .def("asin", &un<UnaryOp::Asin>)
        .def("atan", &un<UnaryOp::Atan>)
        .def("reciprocal", &un<UnaryOp::Reciprocal>)
        .def("sign", &un<UnaryOp::Sign>)
        .def("floor", &un<UnaryOp::Floor>)
        .def("ceil", &un<UnaryOp::Ceil>)
        .def("round", &un<UnaryOp::Round>)
        .def("logical_not", &un<UnaryOp::LogicalNot>)
        .def("isfinite", &un<UnaryOp::IsFinite>)
        .def("isinf", &un<UnaryOp::IsInf>)
        .def("isnan", &un<UnaryOp::IsNan>)
        .def("isneginf", &un<UnaryOp::IsNegInf>)
        .def("isposinf", &un<UnaryOp::IsPosInf>);

    cls.def(
           "pow",
           [](const Tensor& t, py::handle p) {
               // The exponent is one real for the whole tensor, whereas element_pow takes an
               // operand. It is converted before gil_free because reading it may run a Python
               // __float__, which needs the lock.
               const double e = to_real(p, "pow");
               return gil_free({&t}, [&] { return tarvel::pow(t, e); });
           },
           py::arg("p"))
        .def(
            "clamp",
            [](const Tensor& t, py::handle lo, py::handle hi) {
                // Both bounds are converted, lo first, before the lock can be released. Their
                // order is not compared here; they reach the kernel as given.
                const double l = to_real(lo, "clamp"), h = to_real(hi, "clamp");
                return gil_free({&t}, [&] { return tarvel::clamp(t, l, h); });
            },
            py::arg("lo"), py::arg("hi"))
        .def(
            "triu",
            [](const Tensor& t, py::handle k) {
                // The diagonal offset must be an integer: to_int accepts __index__ but no floats.
                const std::int64_t d = to_int(k, "triu");
                return gil_free({&t}, [&] { return tarvel::triu(t, d); });
            },
            py::arg("k") = 0)
        .def(
            "tril",
            [](const Tensor& t, py::handle k) {
                const std::int64_t d = to_int(k, "tril");
                return gil_free({&t}, [&] { return tarvel::tril(t, d); });
            },
            py::arg("k") = 0)
        .def("nonzero", [](const Tensor& t) { return gil_free({&t}, [&] { return tarvel::nonzero(t); }); });

    // Operators. An unsupported right-hand side gives NotImplemented, so Python can try the reflected form.
    auto op = [&cls](const char* name, BinaryOp o, bool reflected) {
        // The return type is spelled out because the two branches produce different things, the
        // NotImplemented singleton and a new tensor. The bound lambda copies o and reflected, as
        // both are gone once the helper returns.
        cls.def(name, [o, reflected](const Tensor& t, py::handle other) -> py::object {
            // Borrowing adds the reference that the returned object will later give up, so the
            // singleton's count stays balanced.
            if (!is_operand(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            // For 5 - t Python calls t.__rsub__(5), so t arrives first although it stands on the
            // right; the reflected flag selects the call meant for that order.
            return py::cast(reflected ? reflected_call(t, other, o) : binary_call(t, other, o));
        });
    };
    // Each operator is registered in both directions with the same operation code, and only the
    // flag differs. Addition and multiplication need the reflected form too, since 2 + t reaches
    // the tensor only through __radd__.
    op("__add__", BinaryOp::Add, false);
    op("__radd__", BinaryOp::Add, true);
    op("__sub__", BinaryOp::Sub, false);
    op("__rsub__", BinaryOp::Sub, true);
    op("__mul__", BinaryOp::Mul, false);
    op("__rmul__", BinaryOp::Mul, true);
    op("__truediv__", BinaryOp::Div, false);
    op("__rtruediv__", BinaryOp::Div, true);
    // Bound directly, without the op helper, because there is no second operand to test.
    cls.def("__neg__", &un<UnaryOp::Neg>);
}

}  // namespace tarvel_bind
