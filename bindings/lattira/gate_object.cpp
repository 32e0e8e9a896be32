// The QGate type: the operation inline in the object, a free list of dropped objects, and the two hot methods
// (control, dagger) as direct C methods; the other methods are pybind11 functions added by bind_core.
#include "gate_object.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "convert.hpp"
#include "docstrings.hpp"

namespace pylattira {

namespace {

struct GateObject {
    PyObject_HEAD
    PyObject* weakrefs;  // gates take weak references, as every bound class does
    lattira::Op op;
};
// The plain start of GateObject, for the weak-list offset (offsetof needs a standard-layout type).
struct GateStart {
    PyObject_HEAD
    PyObject* weakrefs;
};

PyTypeObject* g_type = nullptr;

// Dropped objects kept for reuse: a circuit function makes and drops tens of gates per call.
constexpr int kFreeMax = 256;
GateObject* g_free[kFreeMax];
int g_nfree = 0;

GateObject* alloc_object() {
    GateObject* g = g_nfree > 0 ? g_free[--g_nfree] : static_cast<GateObject*>(PyObject_Malloc(sizeof(GateObject)));
    if (!g) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject_Init(reinterpret_cast<PyObject*>(g), g_type);  // takes a reference to the (heap) type
    g->weakrefs = nullptr;
    return g;
}

void gate_dealloc(PyObject* self) {
    auto* g = reinterpret_cast<GateObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    if (g->weakrefs) PyObject_ClearWeakRefs(self);
    g->op.~Op();
    if (g_nfree < kFreeMax)
        g_free[g_nfree++] = g;
    else
        PyObject_Free(g);
    Py_DECREF(tp);
}

PyObject* gate_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "%s: No constructor defined!", type->tp_name);
    return nullptr;
}

PyObject* g_control_fallback = nullptr;
PyObject* g_dagger_fallback = nullptr;

// One qubit handle or a list/tuple of them, distinct; false (nothing thrown) for anything else.
bool fast_qubits(PyObject* o, std::vector<QubitRef>& out) {
    if (const QubitRef* q = exact_ptr<QubitRef>(o)) {
        out.push_back(*q);
        return true;
    }
    PyObject* const* items;
    Py_ssize_t n;
    if (PyList_CheckExact(o)) {
        items = PySequence_Fast_ITEMS(o);
        n = PyList_GET_SIZE(o);
    } else if (PyTuple_CheckExact(o)) {
        items = PySequence_Fast_ITEMS(o);
        n = PyTuple_GET_SIZE(o);
    } else {
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const QubitRef* q = exact_ptr<QubitRef>(items[i]);
        if (!q) return false;
        for (const auto& seen : out)
            if (seen == *q) return false;
        out.push_back(*q);
    }
    return true;
}

PyObject* gate_control(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!kwnames && nargs == 1) {
        try {
            std::vector<QubitRef> qs;
            qs.reserve(4);
            if (fast_qubits(args[0], qs)) {
                const lattira::Op& op = reinterpret_cast<GateObject*>(self)->op;
                bool clash = false;
                for (const auto& c : qs)
                    for (const auto& t : op.targets()) clash = clash || t == c;
                if (!clash) return new_gate(lattira::with_controls(op, qs));
            }
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        } catch (const std::exception&) {
            // fall through: the checked path raises the proper error
        }
    }
    return call_fallback(g_control_fallback, self, args, nargs, kwnames);
}

PyObject* gate_dagger(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!kwnames && nargs == 0) {
        try {
            return new_gate(lattira::dagger_of(reinterpret_cast<GateObject*>(self)->op));
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return nullptr;
        }
    }
    return call_fallback(g_dagger_fallback, self, args, nargs, kwnames);
}

PyMethodDef g_methods[] = {
    {"control", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&gate_control)),
     METH_FASTCALL | METH_KEYWORDS, doc::kQGateControl},
    {"dagger", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&gate_dagger)),
     METH_FASTCALL | METH_KEYWORDS, doc::kQGateDagger},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef g_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(GateStart, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kQGate)},
    {Py_tp_members, g_members},
    {Py_tp_dealloc, reinterpret_cast<void*>(&gate_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(&gate_new)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

PyType_Spec g_spec = {"pylattira.pyLattira.QGate", sizeof(GateObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

PyTypeObject* gate_type() { return g_type; }

lattira::Op* gate_ptr(PyObject* o) {
    return Py_TYPE(o) == g_type ? &reinterpret_cast<GateObject*>(o)->op : nullptr;
}

PyObject* new_gate(lattira::Op&& op) {
    GateObject* g = alloc_object();
    if (!g) return nullptr;
    new (&g->op) lattira::Op(std::move(op));
    return reinterpret_cast<PyObject*>(g);
}

PyObject* new_gate(const lattira::Op& op) {
    GateObject* g = alloc_object();
    if (!g) return nullptr;
    new (&g->op) lattira::Op(op);
    return reinterpret_cast<PyObject*>(g);
}

PyObject* call_fallback(PyObject* fn, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!self) return PyObject_Vectorcall(fn, args, static_cast<std::size_t>(nargs), kwnames);
    const std::size_t n = static_cast<std::size_t>(1 + nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0));
    // Room for self in front of the arguments: on the stack for the usual few, else from the heap.
    constexpr std::size_t kOnStack = 8;
    PyObject* stack[kOnStack];
    std::unique_ptr<PyObject*[]> heap;
    PyObject** all = stack;
    if (n > kOnStack) {
        heap.reset(new (std::nothrow) PyObject*[n]);
        if (!heap) return PyErr_NoMemory();
        all = heap.get();
    }
    all[0] = self;
    std::copy(args, args + (n - 1), all + 1);
    return PyObject_Vectorcall(fn, all, static_cast<std::size_t>(1 + nargs), kwnames);
}

py::handle make_gate_type(py::module_& m) {
    PyObject* t = PyType_FromSpec(&g_spec);
    if (!t) throw py::error_already_set();
    g_type = reinterpret_cast<PyTypeObject*>(t);
    m.add_object("QGate", py::handle(t));  // the module's reference; the type lives as long as the process
    py::handle type(t);
    // The checked forms behind the fast methods, with the names and signatures the methods always had.
    g_control_fallback = py::cpp_function(
        [](const Op& op, py::handle qs) { return lattira::with_controls(op, to_qubits(qs, "control")); },
        py::name("control"), py::is_method(type), py::arg("qubits")).release().ptr();
    g_dagger_fallback = py::cpp_function([](const Op& op) { return lattira::dagger_of(op); }, py::name("dagger"),
                                         py::is_method(type)).release().ptr();
    return type;
}

}  // namespace pylattira
