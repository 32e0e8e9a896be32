#pragma once
// Numpy arrays read by the bindings as C-contiguous arrays of one element type.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "thread_end.h"

namespace bindings_common {

template <class T>
using CArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

// `arr` itself when it is a C-contiguous array of T already, numpy's converted copy otherwise. A copy that cannot
// be made raises numpy's own error (a MemoryError when there is no room for it); pybind11's `ensure` would
// clear that error and hand back a null array instead.
template <class T>
CArray<T> c_array(pybind11::handle arr) {
    // Converting an object array calls each element's __float__ or __index__.
    return python_code([&] { return CArray<T>(pybind11::reinterpret_borrow<pybind11::object>(arr)); });
}

}  // namespace bindings_common
