// Hand-written entry points for the Tensor methods that the autograd engine calls several times per
// operation. pybind11's generic dispatcher (argument loaders, the overload walk, the return-type lookup)
// costs more than the kernel itself on small tensors; these take the arguments straight from the
// vectorcall, keep the same names, keyword, rules and errors, and replace the pybind11 entries.
#include <memory>

#include "bind_util.h"
#include "tarvel/creation.h"
#include "tarvel/inplace.h"
#include "tarvel/linalg.h"
#include "tarvel/select.h"

namespace tarvel_bind {

namespace {

using tarvel::BinaryOp;
using tarvel::UnaryOp;

// Calls from Python arrive here as raw argument pointers, and the usual path is the same: the
// argument count and keywords are checked by hand, guarded runs the body, the receiver and
// operands are converted while the interpreter lock is held, and the tensor work runs in gil_free.
// New results go through wrap, which gives them to Python, while in-place entries return None or a
// bool. The tables near the end pair these functions with their Python names, and bind_fast writes
// them into the type's dictionary. The one piece of shared state is tensor_info: bind_fast sets it
// before it installs an entry, because wrap needs it for every result.
const py::detail::type_info* tensor_info = nullptr;

// Not noexcept (see set_python_error).
template <class F>
PyObject* guarded(F&& f) {
    // These entries bypass pybind11's dispatcher, which would otherwise translate C++ exceptions.
    // The C API expects a null result with a Python error set, so that is what a throwing body is
    // turned into here.
    try {
        return f();
    } catch (...) {
        // set_python_error takes no argument, so it has to run inside this handler, while the
        // exception is still the current one. stop_if_thread_ended must keep its place before it.
        bindings_common::stop_if_thread_ended();
        set_python_error();
        return nullptr;
    }
}

// A new Python Tensor owning t (its pybind11 type record is looked up once, not per result).
PyObject* wrap(Tensor&& t) {
    // The unique_ptr owns the heap tensor until Python does, so a failed cast frees it instead of
    // leaking it.
    auto owned = std::make_unique<Tensor>(std::move(t));
    // take_ownership makes the new Python object adopt this very pointer, which is why the copy
    // and move constructors can be passed as null.
    py::handle h = py::detail::type_caster_generic::cast(owned.get(), py::return_value_policy::take_ownership,
                                                         py::handle(), tensor_info, nullptr, nullptr);
    // Release only after success: released earlier, a failed cast would leak the tensor, and not
    // released at all, the tensor would be deleted twice. On failure the null handle is returned
    // with the Python error still set.
    if (h) owned.release();
    return h.ptr();
}

// Borrows the tensor inside self and never returns null. It throws, so it must be called within
// guarded; the reference is good for as long as the caller keeps self alive, which the interpreter
// does during the call.
Tensor& self_tensor(PyObject* self) {
    Tensor* t = tensor_ptr(self);
    if (!t) throw tarvel::TypeError("Tensor: the receiver must be a core Tensor");
    return *t;
}

// The one argument of a one-parameter method, by position or by its keyword; nullptr (TypeError set) else.
PyObject* one_arg(const char* method, const char* name, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
    // kwnames is null when the call has no keywords, and it holds names only; the values follow
    // the positional arguments in args.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs == 1 && nkw == 0) return args[0];
    // With no positional argument the keyword's value is the first entry of args, so add(o=x) and
    // add(x) both return args[0]. The result is a borrowed reference.
    if (nargs == 0 && nkw == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), name) == 0)
        return args[0];
    PyErr_Format(PyExc_TypeError, "%s(): incompatible function arguments; it takes one argument `%s`", method,
                 name);
    return nullptr;
}

// One instantiation per operator, so the table entry alone fixes the operation.
template <BinaryOp Op>
PyObject* fast_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Looked up once per operator and then reused as the method name in argument errors.
    static const char* const name = tarvel::binary_name(Op);
    PyObject* o = one_arg(name, "o", args, nargs, kwnames);
    // one_arg has already set the TypeError, so this returns straight away without going through
    // guarded.
    if (!o) return nullptr;
    return guarded([&] { return wrap(binary_call(self_tensor(self), o, Op)); });
}

// Adds a scalar or a tensor into the receiver and returns None. The receiver is checked before the
// operand, so a bad receiver is reported first.
PyObject* fast_add_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* o = one_arg("add_", "o", args, nargs, kwnames);
    if (!o) return nullptr;
    return guarded([&]() -> PyObject* {
        Tensor& t = self_tensor(self);
        // The operand is sorted into scalar or tensor while the lock is held, because it is still
        // a Python object at this point.
        const BinArg arg = to_bin_arg(o, "add_");
        // Only the tensor branch reads arg.tensor, and it lists that tensor beside t for gil_free,
        // since both are used during the addition.
        if (arg.scalar)
            gil_free({&t}, [&] { tarvel::binary_inplace(t, arg.value, BinaryOp::Add); });
        else
            gil_free({&t, arg.tensor}, [&] { tarvel::binary_inplace(t, *arg.tensor, BinaryOp::Add, "add_"); });
        Py_RETURN_NONE;
    });
}

// Returns True when o's storage was taken over and False when its values were added. Callers must
// not rely on o's contents afterwards, because the first path empties it.
PyObject* fast_add_or_take_(PyObject* self, PyObject* o) {
    return guarded([&]() -> PyObject* {
        Tensor* taken = tensor_ptr(o);
        if (!taken) throw tarvel::TypeError("_add_or_take_: the operand must be a core Tensor");
        Tensor& t = self_tensor(self);
        // All three conditions are needed. A tensor taken into itself would end up emptied, a
        // receiver not known to be zero has values that must be added to, and another shape would
        // change the receiver's. With t known zeros of shape (2, 3), an o of shape (2, 3) is
        // taken, while one of shape (1, 3) goes to add_.
        if (&t != taken && t.known_zeros() && t.shape() == taken->shape()) {
            // Taking o's storage replaces t's and empties o: under the lock, once no other call uses them.
            wait_layout_free({&t, taken});
            // The library's own answer is passed on instead of a fixed True. This runs outside
            // gil_free, as storage changes hands.
            return PyBool_FromLong(tarvel::add_or_take_(t, *taken));
        }
        gil_free({&t, taken}, [&] { tarvel::add_(t, *taken); });  // what add_or_take_ does then
        Py_RETURN_FALSE;
    });
}

// Differs from clone in the sign of zero: in IEEE arithmetic +0 + -0.0 is +0.0, whereas a plain
// copy keeps -0.0.
PyObject* fast_plus_zero(PyObject* self, PyObject*) {
    return guarded([&] {
        const Tensor& t = self_tensor(self);
        return wrap(gil_free({&t}, [&] { return tarvel::plus_zero(t); }));
    });
}

// The operand is checked before the receiver, and both checks come before gil_free, so a wrong
// type leaves self unchanged.
PyObject* fast_assign_plus_zero_(PyObject* self, PyObject* o) {
    return guarded([&]() -> PyObject* {
        const Tensor* source = tensor_ptr(o);
        if (!source) throw tarvel::TypeError("_assign_plus_zero_: the operand must be a core Tensor");
        Tensor& t = self_tensor(self);
        gil_free({&t, source}, [&] { tarvel::assign_plus_zero_(t, *source); });
        Py_RETURN_NONE;
    });
}

// The in-place form of fast_plus_zero: it changes self and returns None, so there is no result to
// wrap.
PyObject* fast_plus_zero_(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Tensor& t = self_tensor(self);
        gil_free({&t}, [&] { tarvel::plus_zero_(t); });
        Py_RETURN_NONE;
    });
}

// Only the shape of self matters to the result; its values play no part.
PyObject* fast_zeros_like(PyObject* self, PyObject*) {
    return guarded([&] {
        const Tensor& t = self_tensor(self);
        return wrap(gil_free({&t}, [&] { return tarvel::zeros_like(t); }));  // reads t's shape
    });
}

// The copy constructor runs inside gil_free, and wrap then moves the copy to the heap, so the
// elements are copied while the lock is not needed.
PyObject* fast_clone(PyObject* self, PyObject*) {
    return guarded([&] {
        const Tensor& t = self_tensor(self);
        return wrap(gil_free({&t}, [&] { return Tensor(t); }));
    });
}

// The shared body of the elementwise functions from neg to tanh. Op is a template argument because
// a table entry can carry only a function pointer.
template <UnaryOp Op>
PyObject* fast_unary(PyObject* self, PyObject*) {
    return guarded([&] {
        const Tensor& t = self_tensor(self);
        return wrap(gil_free({&t}, [&] { return tarvel::unary(t, Op); }));
    });
}

// The gradient functions that graph nodes hold as bound methods of the core tensor they read: no Python frame
// per call, and one object per node instead of a closure and its cells.
PyObject* fast_tanh_grad(PyObject* self, PyObject* o) {
    // The receiver is the tensor tanh was applied to and o is the incoming gradient, while the
    // library takes them the other way round, gradient first. Swapping them would not fail to
    // compile, as both are Tensors.
    return guarded([&] {
        const Tensor& x = self_tensor(self);
        const Tensor& g = as_tensor(o, "_tanh_grad");
        return wrap(gil_free({&g, &x}, [&] { return tarvel::tanh_grad(g, x); }));
    });
}

using Product = Tensor (*)(const Tensor&, const Tensor&, bool, bool);

// The product of self's rank (its errors for other ranks are mult2D's).
Product product_of_rank(const Tensor& t) {
    // The three functions share one signature, so the caller can pass the same transpose flags to
    // whichever is chosen. A tensor of shape (8, 4, 5) has three axes and gets bmm; ranks other
    // than 3 and 4 get mult2D.
    return t.ndim() == 3 ? &tarvel::bmm : t.ndim() == 4 ? &tarvel::matmul : &tarvel::mult2D;
}

// Left: the gradient of a product's right operand when self is its left one, self^T @ g; else that of its left
// operand when self is its right one, g @ self^T.
template <bool Left>
PyObject* fast_product_grad(PyObject* self, PyObject* o) {
    return guarded([&] {
        const Tensor& t = self_tensor(self);
        const Tensor& g = as_tensor(o, Left ? "_grad_of_right" : "_grad_of_left");
        // The rank is read from self alone; whether g fits is left to the chosen product.
        const Product fn = product_of_rank(t);
        // For a of shape (2, 3), b of shape (3, 4) and g of shape (2, 4): with a as self, a^T @ g
        // is (3, 2) @ (2, 4) = (3, 4), the shape of b; with b as self, g @ b^T is (2, 4) @ (4, 3)
        // = (2, 3), the shape of a. The flags transpose self in both cases, never g.
        return wrap(gil_free({&t, &g}, [&] { return Left ? fn(t, g, true, false) : fn(g, t, false, true); }));
    });
}

// Takes its argument by position or as the keyword `strings`.
PyObject* fast_select(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* o = one_arg("select", "strings", args, nargs, kwnames);
    if (!o) return nullptr;
    return guarded([&] {
        const Tensor& t = self_tensor(self);
        // The Python strings are turned into C++ values before gil_free, since Python objects may
        // not be read without the lock.
        const auto s = to_strings(o, "select");
        return wrap(gil_free({&t}, [&] { return tarvel::select(t, s); }));
    });
}

// The arguments (b, ta=0, tb=0) of a product, by position or keyword, into `out`; false (TypeError set)
// for a missing `b`, an unknown or repeated keyword, or too many arguments.
bool product_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject* out[3]) {
    static const char* const names[3] = {"b", "ta", "tb"};
    // This check must come before the copy below, which would otherwise write past the three slots
    // of out.
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "%s(): takes at most 3 arguments (b, ta, tb), got %zd", method, nargs);
        return false;
    }
    // Slots not filled here must already be null on entry, because null is how the later checks
    // recognise an argument that was not given.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        // Vectorcall puts keyword values after the positional ones. For mult2D(x, tb=1), nargs is
        // 1 and kwnames is ("tb",), so out[0] is x and out[2] is args[1].
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int i = 0; i < 3; ++i)
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) slot = i;
        // A filled slot means the argument was already given, by position or by an earlier
        // keyword: bmm(x, b=y) finds slot 0 taken and is reported as repeated.
        if (slot < 0 || out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s(): %s keyword argument %R", method,
                         slot < 0 ? "unexpected" : "repeated", key);
            return false;
        }
        out[slot] = args[nargs + k];
    }
    // Only `b` is required. A call such as matmul(ta=1) gets through the keyword loop and is
    // stopped here.
    if (!out[0]) {
        PyErr_Format(PyExc_TypeError, "%s(): missing the argument `b`", method);
        return false;
    }
    return true;
}

// The common body of mult2D, bmm and matmul. The library function is a template argument, and
// `method` names it in the error messages.
template <Tensor (*Fn)(const Tensor&, const Tensor&, bool, bool)>
PyObject* product_call(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    // The null entries are the starting state product_args depends on.
    PyObject* in[3] = {nullptr, nullptr, nullptr};
    if (!product_args(method, args, nargs, kwnames, in)) return nullptr;
    return guarded([&] {
        const Tensor& a = self_tensor(self);
        const Tensor& b = as_tensor(in[0], method);
        // A flag that was not given is null and counts as false; the && also keeps to_flag from
        // being called on null. Both flags become plain bools before gil_free.
        const bool ta = in[1] && to_flag(in[1]), tb = in[2] && to_flag(in[2]);
        return wrap(gil_free({&a, &b}, [&] { return Fn(a, b, ta, tb); }));
    });
}

PyObject* fast_mult2d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return product_call<&tarvel::mult2D>("mult2D", self, args, nargs, kwnames);
}

PyObject* fast_bmm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return product_call<&tarvel::bmm>("bmm", self, args, nargs, kwnames);
}

PyObject* fast_matmul(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return product_call<&tarvel::matmul>("matmul", self, args, nargs, kwnames);
}

// A getter in the C API's form; the unused second parameter is the closure pointer, which is null
// in the records below.
PyObject* fast_ndim(PyObject* self, void*) {
    return guarded([&] { return PyLong_FromSsize_t(static_cast<Py_ssize_t>(self_tensor(self).ndim())); });
}

// Builds a new list on every read, so a caller that changes the list does not change the tensor's
// shape.
PyObject* fast_shape(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const tarvel::Shape& s = self_tensor(self).shape();
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(s.size()));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < s.size(); ++i) {
            PyObject* v = PyLong_FromLongLong(s[i]);
            if (!v) {
                // Dropping the half-filled list also drops the integers already stored in it; its
                // unset slots are null, which list deallocation accepts.
                Py_DECREF(list);
                return nullptr;
            }
            // PyList_SET_ITEM takes over the reference to v, so v must not be released here.
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
        }
        return list;
    });
}

// The in-place change count that graph nodes record; read once per recorded operand, so it is a slot.
PyObject* fast_version(PyObject* self, void*) {
    return guarded([&] { return PyLong_FromUnsignedLongLong(self_tensor(self).version()); });
}

// Reports the same flag that fast_add_or_take_ tests when it decides whether it may take an
// operand's storage.
PyObject* fast_known_zeros(PyObject* self, void*) {
    return guarded([&] { return PyBool_FromLong(self_tensor(self).known_zeros()); });
}

// CPython calls the function back through the signature that the entry's flags stand for, and this
// cast hides any mismatch from the compiler. The flags in a row must therefore agree with the
// function's real parameters.
#define TARVEL_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
// Stands for the signature (self, args, nargs, kwnames). The METH_O and METH_NOARGS rows accept no
// keywords.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Must have static lifetime, because the method descriptors keep pointers to these rows. There is
// no null row at the end: bind_fast walks the array by its own length, so the table must not be
// handed to an API that looks for a terminator.
PyMethodDef fast_methods[] = {
    {"add", TARVEL_FAST(&fast_binary<BinaryOp::Add>), kFast, "add(o): self + o as a new tensor"},
    {"sub", TARVEL_FAST(&fast_binary<BinaryOp::Sub>), kFast, "sub(o): self - o as a new tensor"},
    {"mult", TARVEL_FAST(&fast_binary<BinaryOp::Mul>), kFast, "mult(o): self * o as a new tensor"},
    {"div", TARVEL_FAST(&fast_binary<BinaryOp::Div>), kFast, "div(o): self / o as a new tensor"},
    {"add_", TARVEL_FAST(&fast_add_), kFast, "add_(o): adds o into self in place"},
    {"_add_or_take_", TARVEL_FAST(&fast_add_or_take_), METH_O,
     "_add_or_take_(o): adds o into self, or takes o's elements (leaving o empty) when self holds known zeros "
     "of o's shape; returns whether it took them. For an operand that nothing else holds."},
    {"_assign_plus_zero_", TARVEL_FAST(&fast_assign_plus_zero_), METH_O,
     "_assign_plus_zero_(o): self = +0 + o, written without reading self; the shapes must agree"},
    {"_plus_zero", TARVEL_FAST(&fast_plus_zero), METH_NOARGS,
     "_plus_zero(): a new tensor holding +0 + self, what adding self into zeros gives (-0.0 becomes +0.0)"},
    {"_plus_zero_", TARVEL_FAST(&fast_plus_zero_), METH_NOARGS,
     "_plus_zero_(): self = +0 + self in place (each -0.0 becomes +0.0)"},
    {"zeros_like", TARVEL_FAST(&fast_zeros_like), METH_NOARGS, "zeros_like(): zeros of self's shape"},
    {"clone", TARVEL_FAST(&fast_clone), METH_NOARGS, "clone(): a copy of self"},
    {"neg", TARVEL_FAST(&fast_unary<UnaryOp::Neg>), METH_NOARGS, "neg(): -self as a new tensor"},
    {"sqr", TARVEL_FAST(&fast_unary<UnaryOp::Sqr>), METH_NOARGS, "sqr(): self * self as a new tensor"},
    {"exp", TARVEL_FAST(&fast_unary<UnaryOp::Exp>), METH_NOARGS, "exp(): e ** self as a new tensor"},
    {"log", TARVEL_FAST(&fast_unary<UnaryOp::Log>), METH_NOARGS, "log(): the natural logarithm as a new tensor"},
    {"sin", TARVEL_FAST(&fast_unary<UnaryOp::Sin>), METH_NOARGS, "sin(): the sine as a new tensor"},
    {"cos", TARVEL_FAST(&fast_unary<UnaryOp::Cos>), METH_NOARGS, "cos(): the cosine as a new tensor"},
    {"sinh", TARVEL_FAST(&fast_unary<UnaryOp::Sinh>), METH_NOARGS, "sinh(): the hyperbolic sine as a new tensor"},
    {"cosh", TARVEL_FAST(&fast_unary<UnaryOp::Cosh>), METH_NOARGS,
     "cosh(): the hyperbolic cosine as a new tensor"},
    {"tanh", TARVEL_FAST(&fast_unary<UnaryOp::Tanh>), METH_NOARGS,
     "tanh(): the hyperbolic tangent as a new tensor"},
    {"_tanh_grad", TARVEL_FAST(&fast_tanh_grad), METH_O,
     "_tanh_grad(g): g / cosh(self) ** 2, the gradient of tanh at self, to the values of g.div(self.cosh().sqr())"},
    {"_grad_of_left", TARVEL_FAST(&fast_product_grad<false>), METH_O,
     "_grad_of_left(g): g @ self^T by the product of self's rank, the gradient of the left operand of a product "
     "whose right operand is self"},
    {"_grad_of_right", TARVEL_FAST(&fast_product_grad<true>), METH_O,
     "_grad_of_right(g): self^T @ g by the product of self's rank, the gradient of the right operand of a product "
     "whose left operand is self"},
    {"select", TARVEL_FAST(&fast_select), kFast, "select(strings): the region the index strings name, as a copy"},
    {"mult2D", TARVEL_FAST(&fast_mult2d), kFast,
     "mult2D(b, ta=0, tb=0): op(self) @ op(b) of two 2-D tensors, op transposing where its flag is set"},
    {"bmm", TARVEL_FAST(&fast_bmm), kFast, "bmm(b, ta=0, tb=0): the batched product of two 3-D tensors"},
    {"matmul", TARVEL_FAST(&fast_matmul), kFast, "matmul(b, ta=0, tb=0): the batched product of two 4-D tensors"},
};

// The null setter makes the attribute read-only, as it does in the three records that follow. Like
// the method rows, these records must outlive the type.
PyGetSetDef fast_shape_def = {"shape", &fast_shape, nullptr, "the shape as a list of integers", nullptr};
PyGetSetDef fast_ndim_def = {"ndim", &fast_ndim, nullptr, "the number of axes", nullptr};
PyGetSetDef fast_version_def = {"_version", &fast_version, nullptr,
                                "how many in-place changes this tensor has had (read by the autograd engine)",
                                nullptr};

PyGetSetDef fast_known_zeros_def = {"_known_zeros", &fast_known_zeros, nullptr,
                                    "whether every element is known to be +0.0 (made as zeros, unchanged since)",
                                    nullptr};

#undef TARVEL_FAST

// Takes over the reference to descr and puts it under name, replacing an entry that is already
// there. A null descr means its creation failed with a Python error set, so callers can pass the
// result of the PyDescr call unchecked.
void install(PyTypeObject* type, const char* name, PyObject* descr) {
    if (!descr) throw py::error_already_set();
    const int rc = PyDict_SetItemString(type->tp_dict, name, descr);
    // The dictionary holds its own reference, so ours is dropped whether or not the insertion
    // worked.
    Py_DECREF(descr);
    if (rc < 0) throw py::error_already_set();
}

}  // namespace

// Call this after Tensor is registered and after the pybind11 definitions it replaces, such as the
// add_ of bind_inplace, since the replacement relies on being the later write.
void bind_fast(TensorClass& cls, py::module_&) {
    tensor_info = py::detail::get_type_info(typeid(Tensor));
    // Without the type record wrap could not create results, so binding stops here rather than at
    // the first call.
    if (!tensor_info) throw std::runtime_error("bind_fast: Tensor is not registered");
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    for (PyMethodDef& def : fast_methods) install(type, def.ml_name, PyDescr_NewMethod(type, &def));
    install(type, "shape", PyDescr_NewGetSet(type, &fast_shape_def));
    install(type, "ndim", PyDescr_NewGetSet(type, &fast_ndim_def));
    install(type, "_version", PyDescr_NewGetSet(type, &fast_version_def));
    install(type, "_known_zeros", PyDescr_NewGetSet(type, &fast_known_zeros_def));
    // The entries were written straight into the type's dictionary, which the interpreter does not
    // notice. This call drops cached attribute lookups that could still lead to the old entries.
    PyType_Modified(type);
}

}  // namespace tarvel_bind
