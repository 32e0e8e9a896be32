// Conversion of Python arguments into library values. Every refusal is a tarvel exception naming the caller.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "bind.h"
#include "bind_util.h"
#include "c_array.h"
#include "tarvel/errors.h"

namespace tarvel_bind {

using tarvel::TypeError;
using tarvel::ValueError;

namespace {

constexpr double kMaxExactInt = 9007199254740992.0;  // 2^53

std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

[[noreturn]] void type_error(const char* where, const char* what, py::handle obj) {
    throw TypeError(std::string(where) + ": expected " + what + ", got " + type_name(obj));
}

const py::object& numpy_generic() {
    static const py::object generic = py::module_::import("numpy").attr("generic");
    return generic;
}
const py::object& numbers_real() {
    static const py::object real = py::module_::import("numbers").attr("Real");
    return real;
}

bool is_numpy_scalar(py::handle obj) { return PyObject_IsInstance(obj.ptr(), numpy_generic().ptr()) == 1; }

char dtype_kind(py::handle obj) { return py::str(obj.attr("dtype").attr("kind")).cast<std::string>()[0]; }

double exact_integer(py::handle obj, const char* where) {
    int overflow = 0;
    py::object index = py::reinterpret_steal<py::object>(python_code([&] { return PyNumber_Index(obj.ptr()); }));
    if (!index) throw py::error_already_set();
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || std::fabs(static_cast<double>(v)) > kMaxExactInt)
        throw ValueError(std::string(where) + ": integer " + py::str(obj).cast<std::string>() +
                         " cannot be held exactly as float64");
    return static_cast<double>(v);
}

// Copies an int array into doubles, refusing magnitudes that float64 cannot hold exactly.
template <class Int>
void copy_integers(const py::array& arr, double* out, const char* where) {
    const auto ints = bindings_common::c_array<Int>(arr);
    const Int* src = ints.data();
    const py::ssize_t n = ints.size();
    for (py::ssize_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(src[i]);
        if (std::fabs(d) > kMaxExactInt)
            throw ValueError(std::string(where) + ": integer element cannot be held exactly as float64");
        out[i] = d;
    }
}

Shape array_shape(const py::array& arr) {
    Shape shape(arr.shape(), arr.shape() + arr.ndim());
    return shape;
}

// Converts an ndarray into `out` (arr.size() doubles); TypeError for kinds that hold no reals.
void copy_array(const py::array& arr, double* out, const char* where) {
    const char kind = arr.dtype().kind();
    switch (kind) {
        case 'b':
        case 'f': {
            const auto d = bindings_common::c_array<double>(arr);
            if (d.size()) std::memcpy(out, d.data(), static_cast<std::size_t>(d.size()) * sizeof(double));
            return;
        }
        case 'i': copy_integers<std::int64_t>(arr, out, where); return;
        case 'u': copy_integers<std::uint64_t>(arr, out, where); return;
        default: throw TypeError(std::string(where) + ": arrays of dtype " + py::str(arr.dtype()).cast<std::string>() +
                                 " cannot be converted to float64");
    }
}

}  // namespace

double to_real(py::handle obj, const char* where) {
    PyObject* p = obj.ptr();
    if (PyBool_Check(p)) return p == Py_True ? 1.0 : 0.0;
    if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
    if (PyLong_Check(p)) return exact_integer(obj, where);
    if (is_numpy_scalar(obj)) {
        const char kind = dtype_kind(obj);
        if (kind == 'b') return PyObject_IsTrue(p) ? 1.0 : 0.0;
        if (kind == 'i' || kind == 'u') return exact_integer(obj, where);
        if (kind == 'f') return py::float_(py::reinterpret_borrow<py::object>(obj)).cast<double>();
        type_error(where, "a real number", obj);
    }
    if (PyComplex_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p) || p == Py_None) type_error(where, "a real number", obj);
    if (python_code([&] { return PyObject_IsInstance(p, numbers_real().ptr()); }) == 1) {
        const double v = python_code([p] { return PyFloat_AsDouble(p); });
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    type_error(where, "a real number", obj);
}

std::int64_t to_int(py::handle obj, const char* where) {
    PyObject* p = obj.ptr();
    if (PyFloat_Check(p) || PyUnicode_Check(p) || p == Py_None || !PyIndex_Check(p)) type_error(where, "an integer", obj);
    py::object index = py::reinterpret_steal<py::object>(python_code([p] { return PyNumber_Index(p); }));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) throw ValueError(std::string(where) + ": integer out of int64 range");
    return v;
}

std::vector<std::int64_t> to_int_list(py::handle obj, const char* where) {
    if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr())) type_error(where, "a list or tuple of integers", obj);
    std::vector<std::int64_t> out;
    for_each_item(obj, [&](py::handle item) { out.push_back(to_int(item, where)); });
    return out;
}

Shape to_shape(py::handle obj, const char* where) {
    Shape shape;
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        shape = to_int_list(obj, where);
    } else if (py::isinstance<py::array>(obj)) {
        py::array arr = py::reinterpret_borrow<py::array>(obj);
        if (arr.ndim() != 1 || (arr.dtype().kind() != 'i' && arr.dtype().kind() != 'u'))
            type_error(where, "a 1-D integer array as shape", obj);
        for_each_item(obj, [&](py::handle item) { shape.push_back(to_int(item, where)); });
    } else if (PyIndex_Check(obj.ptr()) && !PyFloat_Check(obj.ptr())) {
        shape.push_back(to_int(obj, where));
    } else {
        type_error(where, "a shape (list, tuple or int)", obj);
    }
    tarvel::checked_numel(shape, where);
    return shape;
}

std::vector<std::int64_t> to_axes(py::handle obj, const char* where) {
    if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr())) type_error(where, "a list or tuple of axes", obj);
    std::vector<std::int64_t> axes;
    for_each_item(obj, [&](py::handle item) { axes.push_back(to_int(item, where)); });
    if (axes.empty()) throw ValueError(std::string(where) + ": the axis list is empty");
    return axes;
}

std::vector<std::string> to_strings(py::handle obj, const char* where) {
    if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr())) type_error(where, "a list of index strings", obj);
    std::vector<std::string> out;
    for_each_item(obj, [&](py::handle item) {
        if (!PyUnicode_Check(item.ptr())) type_error(where, "index strings", item);
        out.push_back(item.cast<std::string>());
    });
    return out;
}

bool is_tensor(py::handle obj) { return tensor_ptr(obj) != nullptr; }

const Tensor& as_tensor(py::handle obj, const char* where) {
    const Tensor* t = tensor_ptr(obj);
    if (!t) type_error(where, "a core Tensor", obj);
    return *t;
}

// Every call here may run Python code (an __iter__, a __next__, a finaliser that an allocation's garbage
// collection runs), so each goes through python_code: `items` and `iter` are never released by an unwind
// without the interpreter lock.
py::object sequence_items(py::handle obj) {
    PyObject* p = obj.ptr();
    if (PyTuple_CheckExact(p)) return py::reinterpret_borrow<py::object>(obj);
    if (PyList_CheckExact(p)) {
        PyObject* copy = python_code([p] { return PyList_GetSlice(p, 0, PY_SSIZE_T_MAX); });
        if (!copy) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(copy);
    }
    py::object items = py::reinterpret_steal<py::object>(python_code([] { return PyList_New(0); }));
    if (!items) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(python_code([p] { return PyObject_GetIter(p); }));
    if (!iter) throw py::error_already_set();
    while (PyObject* item = python_code([&] { return PyIter_Next(iter.ptr()); })) {
        const int rc = python_code([&] { return PyList_Append(items.ptr(), item); });
        Py_DECREF(item);
        if (rc < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

bool to_flag(py::handle obj) {
    const int truth = python_code([&] { return PyObject_IsTrue(obj.ptr()); });
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

TensorList read_tensor_list(py::handle obj, const char* where) {
    TensorList list{sequence_items(obj), {}};
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(list.items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        list.tensors.push_back(&as_tensor(PySequence_Fast_GET_ITEM(list.items.ptr(), i), where));
    return list;
}

namespace {

constexpr int kMaxNesting = static_cast<int>(tarvel::kMaxDims);

bool is_sequence(py::handle obj) { return PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()); }

// A nested sequence is read once, into a flat list of leaves, and written from that list. Each list or
// tuple is first copied into a private list (exact tuples, being immutable, are used as they are), so
// neither a lying __len__/__iter__ nor an element whose __float__ changes the sequence can make the
// shape and the elements disagree. Subclasses are copied by iteration alone: their __len__ is never
// asked, not even as a size hint.
struct Leaf {
    py::object source;  // a core Tensor or an ndarray; empty for a real, whose value was read already
    double value = 0.0;
};

struct Snapshot {
    std::vector<Leaf> leaves;
};

// Shape of one leaf or nested sequence (a real leaf has no axes); records the leaves in row-major order.
Shape read_nested(py::handle obj, Snapshot& snap, const char* where, int depth) {
    if (depth > kMaxNesting) throw ValueError(std::string(where) + ": nesting deeper than 32 levels");
    if (const Tensor* t = tensor_ptr(obj)) {
        snap.leaves.push_back({py::reinterpret_borrow<py::object>(obj), 0.0});
        return t->shape();
    }
    if (py::isinstance<py::array>(obj)) {
        py::array arr = py::reinterpret_borrow<py::array>(obj);
        const char kind = arr.dtype().kind();
        if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O') type_error(where, "real arrays", obj);
        snap.leaves.push_back({arr, 0.0});
        return array_shape(arr);
    }
    if (is_sequence(obj)) {
        const py::object items = sequence_items(obj);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        Shape shape{static_cast<std::int64_t>(n)};
        if (n == 0) return shape;
        const Shape first = read_nested(PySequence_Fast_GET_ITEM(items.ptr(), 0), snap, where, depth + 1);
        for (Py_ssize_t i = 1; i < n; ++i)
            if (read_nested(PySequence_Fast_GET_ITEM(items.ptr(), i), snap, where, depth + 1) != first)
                throw ValueError(std::string(where) + ": ragged nested sequence (leaves of different shapes)");
        shape.insert(shape.end(), first.begin(), first.end());
        return shape;
    }
    snap.leaves.push_back({py::object(), to_real(obj, where)});
    return {};
}

[[noreturn]] void changed_during_conversion(const char* where) {
    throw ValueError(std::string(where) + ": an element changed its size while the sequence was converted");
}

void copy_object_array(const py::array& arr, double* out, std::int64_t room, const char* where) {
    py::list items = arr.attr("ravel")().attr("tolist")();
    if (static_cast<std::int64_t>(items.size()) > room) changed_during_conversion(where);
    std::size_t i = 0;
    for (py::handle item : items) out[i++] = to_real(item, where);
}

// Writes the leaves into [out, end); every write is checked against the room left.
void fill_leaves(const Snapshot& snap, double* out, double* const end, const char* where) {
    for (const Leaf& leaf : snap.leaves) {
        const std::int64_t room = end - out;
        if (!leaf.source) {
            if (room < 1) changed_during_conversion(where);
            *out++ = leaf.value;
        } else if (const Tensor* t = tensor_ptr(leaf.source)) {
            if (t->size() > room) changed_during_conversion(where);
            std::copy(t->data(), t->data() + t->size(), out);
            out += t->size();
        } else {
            const py::array arr = py::reinterpret_borrow<py::array>(leaf.source);
            const std::int64_t n = static_cast<std::int64_t>(arr.size());
            if (n > room) changed_during_conversion(where);
            if (arr.dtype().kind() == 'O')
                copy_object_array(arr, out, n, where);
            else
                copy_array(arr, out, where);
            out += n;
        }
    }
    if (out != end) changed_during_conversion(where);
}

}  // namespace

Tensor to_tensor(py::handle obj, const char* where) {
    if (const Tensor* t = tensor_ptr(obj)) return gil_free({t}, [&] { return Tensor(*t); });
    PyObject* p = obj.ptr();
    if (PyUnicode_Check(p) || PyBytes_Check(p) || p == Py_None || PyDict_Check(p) || PyMemoryView_Check(p))
        type_error(where, "a number, sequence or array of reals", obj);
    if (!is_sequence(obj) && !py::isinstance<py::array>(obj)) {
        return Tensor(Shape{1}, to_real(obj, where));  // scalars (numpy scalars too) become [1]
    }
    Snapshot snap;
    const Shape shape = read_nested(obj, snap, where, 0);
    Tensor t = Tensor::uninitialized(shape);
    fill_leaves(snap, t.data(), t.data() + t.size(), where);
    return t;
}

Operand to_operand(py::handle obj, const char* where) {
    Operand op;
    if (const Tensor* t = tensor_ptr(obj)) {
        op.borrowed = t;
    } else if (py::isinstance<py::array>(obj)) {
        op.owned = to_tensor(obj, where);
    } else {
        op.scalar = to_real(obj, where);
        op.is_scalar = true;
        op.owned = Tensor(Shape{1}, op.scalar);
    }
    return op;
}

namespace {

py::array_t<double> array_shaped_as(const Tensor& t) {
    return py::array_t<double>(std::vector<py::ssize_t>(t.shape().begin(), t.shape().end()));
}

// The copy without the lock. Registering t may let a layout change that waits for it go first: the values go
// only into an array of the shape t has once registered, made again if the change gave it another.
py::array_t<double> copied_without_gil(const Tensor& t, py::array_t<double> arr) {
    const Tensor* const uses[] = {&t};
    for (;;) {
        {
            const InUse held(uses, 1);
            const py::ssize_t* const dims = arr.shape();
            if (std::equal(t.shape().begin(), t.shape().end(), dims, dims + arr.ndim())) {
                double* const out = arr.mutable_data();  // the new array's own storage, which no other thread sees
                bindings_common::without_gil(
                    [&] { std::memcpy(out, t.data(), static_cast<std::size_t>(t.size()) * sizeof(double)); });
                return arr;
            }
        }
        arr = array_shaped_as(t);
    }
}

}  // namespace

py::array_t<double> to_numpy(const Tensor& t) {
    py::array_t<double> arr = array_shaped_as(t);
    if (t.size() >= kGilFreeElements) return copied_without_gil(t, std::move(arr));
    // Under the lock throughout: making the array runs no Python code, so t keeps the shape it took.
    if (t.size()) std::memcpy(arr.mutable_data(), t.data(), static_cast<std::size_t>(t.size()) * sizeof(double));
    return arr;
}

}  // namespace tarvel_bind
