// pytarvel._core: the class Tensor and the submodule tarvel. Exceptions of the library become Python ones here.
#include "bare_new_guard.h"
#include "bind.h"
#include "tarvel/errors.h"

namespace {

// Handlers are tried from the top, so the one for tarvel::Error stands last and takes the library
// errors that the more specific ones did not. An exception that matches none of them leaves the
// lambda again, and pybind11 offers it to the translators registered before this one.
void register_exceptions() {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // rethrow_exception must not be given a null pointer, so an empty one is passed over.
            if (p) std::rethrow_exception(p);
        } catch (const tarvel::IndexError& e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const tarvel::ValueError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const tarvel::TypeError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const tarvel::DeviceError& e) {
            // DeviceError, StateError and the plain Error all arrive in Python as RuntimeError, so
            // a caller there can tell them apart by the message alone.
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const tarvel::StateError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const tarvel::Error& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    });
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "Native tensor core of pytarvel: float64 tensors on the CPU and their kernels.";
    m.attr("__version__") = "0.1.0";
    register_exceptions();

    // The class and the submodule are made before the binders run, since each binder is handed
    // both.
    tarvel_bind::TensorClass cls(m, "Tensor");
    py::module_ ns = m.def_submodule("tarvel", "Kernels, layer operators, losses and optimiser updates.");

    tarvel_bind::bind_tensor(cls, ns);
    tarvel_bind::bind_creation(cls, ns);
    tarvel_bind::bind_elementwise(cls, ns);
    tarvel_bind::bind_inplace(cls, ns);
    tarvel_bind::bind_shape(cls, ns);
    tarvel_bind::bind_reduce(cls, ns);
    tarvel_bind::bind_select(cls, ns);
    tarvel_bind::bind_functions(cls, ns);
    tarvel_bind::bind_layers(cls, ns);
    tarvel_bind::bind_conv(cls, ns);
    tarvel_bind::bind_norm(cls, ns);
    tarvel_bind::bind_loss(cls, ns);
    tarvel_bind::bind_optim(cls, ns);
    tarvel_bind::bind_random(cls, ns);
    tarvel_bind::bind_recurrent(cls, ns);
    tarvel_bind::bind_fast(cls, ns);
    bindings_common::refuse_bare_new(m);
}
