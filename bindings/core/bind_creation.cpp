// Creation: static constructors from shapes and ranges, and the *_like / diag instance methods.
#include "bind_util.h"
#include "tarvel/creation.h"
#include "tarvel/random.h"

namespace tarvel_bind {

// Registers the functions that make new tensors, either from a shape or range or from an existing
// tensor. The lambdas convert their arguments under the interpreter lock, work out a size for the
// call, and let gil_free_sized or gil_free decide whether the kernel runs without the lock. Static
// constructors read no tensor and so register none as in use; instance methods register the one
// they read. The device argument is only checked, never passed to a kernel.
void bind_creation(TensorClass& cls, py::module_& ns) {
    // Fits any kernel that needs nothing but a shape. The function pointer and the name are copied
    // into the bound lambda, so name must be a string that outlives it, such as a literal.
    auto shaped = [&cls](const char* name, Tensor (*make)(const Shape&)) {
        cls.def_static(
            name,
            [make, name](py::handle shape, py::handle device) {
                Shape s = to_shape(shape, name);
                check_device_arg(device, name);
                // A {128, 128} shape holds 16384 elements and just reaches the size that releases
                // the lock; {100, 100} keeps it.
                return gil_free_sized(shape_elements(s), {}, [&] { return make(s); });
            },
            py::arg("shape"), py::arg("device") = 0);
    };
    shaped("zeros", &tarvel::zeros);
    shaped("ones", &tarvel::ones);
    shaped("empty", &tarvel::empty);
    shaped("randu", &tarvel::randu);
    shaped("randn", &tarvel::randn);

    cls.def_static(
           "full",
           [](py::handle shape, py::handle value, py::handle device) {
               Shape s = to_shape(shape, "full");
               const double v = to_real(value, "full");
               check_device_arg(device, "full");
               return gil_free_sized(shape_elements(s), {}, [&] { return tarvel::full(s, v); });
           },
           py::arg("shape"), py::arg("value"), py::arg("device") = 0)
        .def_static(
            "arange",
            [](py::handle start, py::handle end, py::handle step, py::handle device) {
                const double a = to_real(start, "arange"), b = to_real(end, "arange"), s = to_real(step, "arange");
                check_device_arg(device, "arange");
                // This estimate only decides about the lock; the kernel gets the original three
                // values and sets the real length itself.
                const double count = (b - a) / s;  // NaN or inf for arguments that arange refuses
                // NaN fails both comparisons and becomes 0. The upper bound keeps the cast within
                // the int64 range, outside which it would be undefined. With 0 the kernel runs
                // under the lock.
                const std::int64_t n = count >= 0 && count < 1e18 ? static_cast<std::int64_t>(count) : 0;
                return gil_free_sized(n, {}, [&] { return tarvel::arange(a, b, s); });
            },
            py::arg("start"), py::arg("end"), py::arg("step") = 1, py::arg("device") = 0)
        .def_static(
            "linspace",
            [](py::handle start, py::handle end, py::handle nums, py::handle device) {
                const double a = to_real(start, "linspace"), b = to_real(end, "linspace");
                const std::int64_t n = to_int(nums, "linspace");
                check_device_arg(device, "linspace");
                // A negative nums is below the threshold as well, so the kernel receives it with
                // the lock held.
                return gil_free_sized(n, {}, [&] { return tarvel::linspace(a, b, n); });
            },
            py::arg("start"), py::arg("end"), py::arg("nums"), py::arg("device") = 0)
        .def_static(
            "logspace",
            [](py::handle start, py::handle end, py::handle nums, py::handle base, py::handle device) {
                const double a = to_real(start, "logspace"), b = to_real(end, "logspace");
                const std::int64_t n = to_int(nums, "logspace");
                const double ba = to_real(base, "logspace");
                check_device_arg(device, "logspace");
                return gil_free_sized(n, {}, [&] { return tarvel::logspace(a, b, n, ba); });
            },
            py::arg("start"), py::arg("end"), py::arg("nums"), py::arg("base"), py::arg("device") = 0)
        .def_static(
            "eye",
            [](py::handle size, py::handle offset, py::handle device) {
                const std::int64_t n = to_int(size, "eye"), k = to_int(offset, "eye");
                check_device_arg(device, "eye");
                // shape_elements rather than n * n, which would overflow for a size such as
                // 5000000000; it caps the product and gives 0 for a negative size.
                return gil_free_sized(shape_elements({n, n}), {}, [&] { return tarvel::eye(n, k); });
            },
            py::arg("size"), py::arg("offset") = 0, py::arg("device") = 0);

    // For the *_like methods the source has as many elements as the result, so its own size serves
    // for the decision.
    cls.def("zeros_like", [](const Tensor& t) { return gil_free({&t}, [&] { return tarvel::zeros_like(t); }); })
        .def("ones_like", [](const Tensor& t) { return gil_free({&t}, [&] { return tarvel::ones_like(t); }); })
        .def(
            "full_like",
            [](const Tensor& t, py::handle value) {
                const double v = to_real(value, "full_like");
                return gil_free({&t}, [&] { return tarvel::full_like(t, v); });
            },
            py::arg("value"))
        .def(
            "diag",
            [](const Tensor& t, py::handle k) {
                const std::int64_t d = to_int(k, "diag");
                // a vector becomes a square matrix
                const std::int64_t n = t.ndim() == 1 ? shape_elements({t.size(), t.size()}) : t.size();
                // A vector of 128 elements counts as 128 * 128 = 16384 and releases the lock,
                // although the vector itself is small. The offset d does not enter the estimate.
                return gil_free_sized(n, {&t}, [&] { return tarvel::diag(t, d); });
            },
            py::arg("k") = 0);
}

}  // namespace tarvel_bind
