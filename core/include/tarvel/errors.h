#pragma once
// The library's exception hierarchy. The binding layer maps each class to one Python exception type.
#include <stdexcept>
#include <string>

namespace tarvel {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct IndexError : Error { using Error::Error; };   // axis, index or coordinate out of range
struct ValueError : Error { using Error::Error; };   // shapes, sizes, malformed arguments
struct TypeError : Error { using Error::Error; };    // wrong argument kind (raised mostly by the binding)
struct DeviceError : Error { using Error::Error; };  // any device other than the CPU
struct StateError : Error { using Error::Error; };   // a query that needs an earlier forward

}  // namespace tarvel
