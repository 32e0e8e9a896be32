#pragma once
// Shared declarations of the pytarvel._core binding: argument conversion and one bind_* function per area.
// Every area file adds its members to the one Tensor class and its functions to the `tarvel` submodule.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tarvel/tensor.h"
#include "thread_end.h"
#include "without_gil.h"

namespace py = pybind11;

namespace tarvel_bind {

using tarvel::Shape;
using tarvel::Tensor;
using TensorClass = py::class_<Tensor>;
// Calls that may run Python code go through python_code (see thread_end.h).
using bindings_common::python_code;

// ---- argument conversion (convert.cpp); each raises tarvel::TypeError / ValueError with `where` in the text
double to_real(py::handle obj, const char* where);                 // "real" kind
std::int64_t to_int(py::handle obj, const char* where);            // "int" kind (__index__, no floats)
Shape to_shape(py::handle obj, const char* where);                 // list/tuple/1-D int array/bare int
std::vector<std::int64_t> to_int_list(py::handle obj, const char* where);  // list or tuple of ints
// A list or tuple of axes as given (negative ones too): the kernel wraps them against the layout it reads,
// which a layout change waiting before the call may replace.
std::vector<std::int64_t> to_axes(py::handle obj, const char* where);
std::vector<std::string> to_strings(py::handle obj, const char* where);    // list/tuple of str
bool to_flag(py::handle obj);                                      // truth value (__bool__)
// The items of a list or tuple (or any iterable), read once: an exact tuple itself, an exact list copied,
// anything else iterated into a new list. Index it with PySequence_Fast_GET_ITEM.
py::object sequence_items(py::handle obj);
// f(item) for each item of sequence_items(obj).
template <class F>
void for_each_item(py::handle obj, F&& f) {
    const py::object items = sequence_items(obj);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) f(py::handle(PySequence_Fast_GET_ITEM(items.ptr(), i)));
}
// Core Tensors from a list or tuple; `items` keeps each alive while the pointers are in use (an __iter__ of a
// list subclass may yield new ones).
struct TensorList {
    py::object items;
    std::vector<const Tensor*> tensors;
};
TensorList read_tensor_list(py::handle obj, const char* where);  // the caller checks the kind
bool is_tensor(py::handle obj);
const Tensor& as_tensor(py::handle obj, const char* where);        // T kind; TypeError otherwise
Tensor to_tensor(py::handle obj, const char* where);               // constructor rules (a copy)
// An operand: a T (borrowed), a real (shape [1]) or a numpy array (converted).
struct Operand {
    const Tensor* borrowed = nullptr;  // the caller's T, when the operand is one
    Tensor owned;                      // a converted array, or a real as shape [1]
    bool is_scalar = false;            // the operand was a real
    double scalar = 0.0;
    const Tensor& get() const { return borrowed ? *borrowed : owned; }
};
Operand to_operand(py::handle obj, const char* where);
py::array_t<double> to_numpy(const Tensor& t);                     // new owning float64 array

// ---- core work without the interpreter lock (gil_free.cpp)
// Arguments are converted and results made into Python objects under the lock; only the C++ work between
// runs without it, so that other threads of the program run meanwhile. The tensors it reads and writes stay
// alive through it: their Python objects are the call's arguments (or kept by a TensorList).
//
// Work on fewer elements keeps the lock: giving it up and taking it back costs about as much as such a call,
// and a thread that gave it up waits for the lock's holder to let it go (up to a switch interval).
inline constexpr std::int64_t kGilFreeElements = std::int64_t{1} << 14;

// Registers the tensors of a call that runs without the lock, for its duration; made and ended under the
// lock. Meanwhile no call replaces their shape or storage (see wait_layout_free): a kernel reads both
// throughout. nullptr entries are skipped; the list itself must outlive the InUse.
class InUse {
public:
    InUse(const Tensor* const* tensors, std::size_t count);
    ~InUse();
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    const Tensor* const* const tensors_;
    const std::size_t count_;
};

// Under the lock, right before a call replaces t's shape or storage: returns once no other thread's call
// reads or writes t without the lock (the lock is given up meanwhile), instead of freeing what such a call
// reads. Which of the two comes first is the program's race, as for any two writes of one tensor.
void wait_layout_free(std::initializer_list<const Tensor*> tensors);

// f() with `elements` as its size: without the interpreter lock from kGilFreeElements on, with `uses`
// registered meanwhile. f touches no Python object.
template <class F>
decltype(auto) gil_free_sized(std::int64_t elements, std::initializer_list<const Tensor*> uses, F&& f) {
    if (elements < kGilFreeElements) return f();
    const InUse held(uses.begin(), uses.size());
    return bindings_common::without_gil(f);
}

// f() sized by the elements of `uses`, a list of tensors (concat, stack, the recurrent weights).
template <class F>
decltype(auto) gil_free_list(const std::vector<const Tensor*>& uses, F&& f) {
    std::int64_t elements = 0;
    for (const Tensor* t : uses) elements += t->size();
    if (elements < kGilFreeElements) return f();
    const InUse held(uses.data(), uses.size());
    return bindings_common::without_gil(f);
}

// The elements a shape holds, as a size for gil_free_sized; 0 for a shape the kernel will refuse, so that its
// own error is raised under the lock.
inline std::int64_t shape_elements(const Shape& shape) noexcept {
    std::int64_t n = 1;
    for (const std::int64_t d : shape) {
        if (d < 0) return 0;
        n = d != 0 && n > tarvel::kMaxElements / d ? tarvel::kMaxElements : n * d;
    }
    return n;
}

// f() sized by the elements of `uses`.
template <class F>
decltype(auto) gil_free(std::initializer_list<const Tensor*> uses, F&& f) {
    std::int64_t elements = 0;
    for (const Tensor* t : uses)
        if (t) elements += t->size();
    return gil_free_sized(elements, uses, f);
}

// ---- areas; each lives in bind_<area>.cpp
void bind_tensor(TensorClass& cls, py::module_& ns);      // construction, attributes, numpy, printing
void bind_creation(TensorClass& cls, py::module_& ns);    // zeros, ones, arange, eye, randu, ...
void bind_elementwise(TensorClass& cls, py::module_& ns); // arithmetic, unary math, comparisons, logic
void bind_inplace(TensorClass& cls, py::module_& ns);     // add_, mult_, fill_, reshape_, ...
void bind_shape(TensorClass& cls, py::module_& ns);       // reshape, transpose, squeeze, broadcast, split
void bind_reduce(TensorClass& cls, py::module_& ns);      // sum, mean, var, min/max, sort, matmul
void bind_select(TensorClass& cls, py::module_& ns);      // index strings, mask and integer gather/scatter
void bind_functions(TensorClass& cls, py::module_& ns);   // tarvel.tile, concat, stack, topK, cumsum, ...
void bind_layers(TensorClass& cls, py::module_& ns);      // _Linear, _Activation, _Softmax, _Embedding
void bind_conv(TensorClass& cls, py::module_& ns);        // convolutions, transposed convolution, pooling
void bind_norm(TensorClass& cls, py::module_& ns);        // batch and layer normalisation
void bind_loss(TensorClass& cls, py::module_& ns);        // getLoss and the loss objects
void bind_optim(TensorClass& cls, py::module_& ns);       // optimiser updates
void bind_random(TensorClass& cls, py::module_& ns);      // generator, random fills, threads, copyTensor, all, any
void bind_recurrent(TensorClass& cls, py::module_& ns);   // fused RNN, LSTM and GRU recurrences
// Last: hand-written entry points that replace the pybind11 ones of the engine's hottest methods.
void bind_fast(TensorClass& cls, py::module_& ns);        // add, sub, mult, div, add_, shape, zeros_like, ...

}  // namespace tarvel_bind
