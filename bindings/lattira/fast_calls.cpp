// Direct C entry points for the calls a circuit function makes per gate: the gate functions, `<<` and insert
// on programs and circuits. Each handles the plain form (positional handles, float/int/var angles) and hands
// every other form to the pybind11 function it replaces, so that results and errors stay those of that function.
#include <cmath>
#include <utility>

#include "convert.hpp"
#include "fast_calls.hpp"

namespace pylattira {

using lattira::GateKind;
using lattira::Param;
using lattira::Var;

namespace {

// The variable held by an exact `var` object, or nullptr.
const std::shared_ptr<Var>* var_holder(PyObject* o) {
    static PyTypeObject* const tp = py::detail::get_type_info(typeid(Var))->type;
    if (Py_TYPE(o) != tp) return nullptr;
    auto vh = reinterpret_cast<py::detail::instance*>(o)->get_value_and_holder();
    if (!vh.holder_constructed()) return nullptr;
    return &vh.holder<std::shared_ptr<Var>>();
}

// A finite float, an int that fits a double, or a var; false leaves the value to the checked path.
bool fast_param(PyObject* o, Param& p) {
    if (PyFloat_Check(o)) {
        p.value = PyFloat_AS_DOUBLE(o);
        return std::isfinite(p.value);
    }
    if (PyLong_CheckExact(o)) {
        p.value = PyLong_AsDouble(o);
        if (p.value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    if (const auto* h = var_holder(o)) {
        p.var = *h;
        return true;
    }
    return false;
}

struct GateFn {
    const char* name;
    GateKind kind;
    int nq, np;
};

constexpr GateFn kGateFns[] = {
    {"H", GateKind::H, 1, 0},     {"X", GateKind::X, 1, 0},       {"Y", GateKind::Y, 1, 0},
    {"Z", GateKind::Z, 1, 0},     {"S", GateKind::S, 1, 0},       {"T", GateKind::T, 1, 0},
    {"RX", GateKind::RX, 1, 1},   {"RY", GateKind::RY, 1, 1},     {"RZ", GateKind::RZ, 1, 1},
    {"U1", GateKind::U1, 1, 1},   {"U2", GateKind::U2, 1, 2},     {"U3", GateKind::U3, 1, 3},
    {"CNOT", GateKind::CNOT, 2, 0}, {"CZ", GateKind::CZ, 2, 0},   {"SWAP", GateKind::SWAP, 2, 0},
    {"RXX", GateKind::RXX, 2, 1},
    {"TrainableGate_H", GateKind::H, 1, 0},   {"TrainableGate_X", GateKind::X, 1, 0},
    {"TrainableGate_Y", GateKind::Y, 1, 0},   {"TrainableGate_Z", GateKind::Z, 1, 0},
    {"TrainableGate_RX", GateKind::RX, 1, 1}, {"TrainableGate_RY", GateKind::RY, 1, 1},
    {"TrainableGate_RZ", GateKind::RZ, 1, 1}, {"TrainableGate_CNOT", GateKind::CNOT, 2, 0},
    {"TrainableGate_CZ", GateKind::CZ, 2, 0},
};
constexpr int kNumGateFns = static_cast<int>(sizeof kGateFns / sizeof kGateFns[0]);

PyObject* g_gate_fallback[kNumGateFns];
PyMethodDef g_gate_defs[kNumGateFns];
std::string g_gate_docs[kNumGateFns];

template <int Id>
PyObject* gate_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    constexpr GateFn fn = kGateFns[Id];
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs == fn.nq + fn.np) {
        const QubitRef* q[2] = {exact_ptr<QubitRef>(args[0]), fn.nq == 2 ? exact_ptr<QubitRef>(args[1]) : nullptr};
        bool ok = q[0] && (fn.nq == 1 || (q[1] && *q[0] != *q[1]));
        std::array<Param, 3> params{};
        for (int i = 0; ok && i < fn.np; ++i) ok = fast_param(args[fn.nq + i], params[static_cast<std::size_t>(i)]);
        if (ok) {
            try {
                if (fn.nq == 1) return new_gate(lattira::make_gate1(fn.kind, *q[0], std::move(params)));
                return new_gate(lattira::make_gate2(fn.kind, *q[0], *q[1], params[0]));
            } catch (const std::exception&) {
                // the checked path below raises the proper error
            }
        }
    }
    return call_fallback(g_gate_fallback[Id], nullptr, args, nargs, kwnames);
}

template <int... Ids>
void install_gates(py::module_& m, std::integer_sequence<int, Ids...>) {
    const py::object module_name = m.attr("__name__");
    auto one = [&](int id, PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
        const char* name = kGateFns[id].name;
        py::object original = m.attr(name);
        g_gate_docs[id] = py::str(original.attr("__doc__"));
        g_gate_fallback[id] = original.release().ptr();  // kept for the life of the process
        g_gate_defs[id] = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                           METH_FASTCALL | METH_KEYWORDS, g_gate_docs[id].c_str()};
        PyObject* f = PyCFunction_NewEx(&g_gate_defs[id], m.ptr(), module_name.ptr());
        if (!f) throw py::error_already_set();
        m.attr(name) = py::reinterpret_steal<py::object>(f);
    };
    (one(Ids, &gate_entry<Ids>), ...);
}

// ---------------------------------------------------------------- programs and circuits

PyObject* g_program_insert = nullptr;
PyObject* g_program_lshift = nullptr;
PyObject* g_circuit_insert = nullptr;
PyObject* g_circuit_lshift = nullptr;

// Inserts a gate, a circuit or a program into a program; false when `x` is something else.
bool program_put(Program& p, PyObject* x) {
    if (const Op* g = gate_ptr(x)) {
        p.insert_op(*g);
        return true;
    }
    if (const Circuit* c = circuit_ptr(x)) {
        p.insert_circuit(*c);
        return true;
    }
    if (const Program* o = exact_ptr<Program>(x)) {
        p.insert_program(*o);
        return true;
    }
    return false;
}

// Inserts a gate into a circuit; false when `x` is something else or the checked path must raise.
bool circuit_put(Circuit& c, PyObject* x) {
    const Op* g = gate_ptr(x);
    if (!g) return false;
    for (const auto& ctl : c.own_controls())
        for (const auto& t : g->targets())
            if (t == ctl) return false;
    c.insert_gate(*g);
    return true;
}

template <class Put>
PyObject* put_or_raise(PyObject* self, Put&& put, bool& done) {
    try {
        done = put();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception&) {
        done = false;  // nothing was inserted: the checked path raises the error
    }
    if (!done) return nullptr;
    Py_INCREF(self);
    return self;
}

PyObject* program_insert_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs == 1)
        if (Program* p = exact_ptr<Program>(self)) {
            bool done = false;
            PyObject* r = put_or_raise(self, [&] { return program_put(*p, args[0]); }, done);
            if (r || PyErr_Occurred()) return r;
        }
    return call_fallback(g_program_insert, self, args, nargs, kwnames);
}

PyObject* circuit_insert_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs == 1)
        if (Circuit* c = circuit_ptr(self)) {
            bool done = false;
            PyObject* r = put_or_raise(self, [&] { return circuit_put(*c, args[0]); }, done);
            if (r || PyErr_Occurred()) return r;
        }
    return call_fallback(g_circuit_insert, self, args, nargs, kwnames);
}

// `a << b`. The slot is also reached reflected (`b` ours); without a reflected method that is NotImplemented.
PyObject* program_lshift_slot(PyObject* a, PyObject* b) {
    Program* p = exact_ptr<Program>(a);
    if (!p) Py_RETURN_NOTIMPLEMENTED;
    bool done = false;
    PyObject* r = put_or_raise(a, [&] { return program_put(*p, b); }, done);
    if (r || PyErr_Occurred()) return r;
    PyObject* args[] = {a, b};
    return PyObject_Vectorcall(g_program_lshift, args, 2, nullptr);
}

PyObject* circuit_lshift_slot(PyObject* a, PyObject* b) {
    Circuit* c = circuit_ptr(a);
    if (!c) Py_RETURN_NOTIMPLEMENTED;
    bool done = false;
    PyObject* r = put_or_raise(a, [&] { return circuit_put(*c, b); }, done);
    if (r || PyErr_Occurred()) return r;
    PyObject* args[] = {a, b};
    return PyObject_Vectorcall(g_circuit_lshift, args, 2, nullptr);
}

PyMethodDef g_program_insert_def = {"insert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&program_insert_entry)),
                                    METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef g_circuit_insert_def = {"insert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&circuit_insert_entry)),
                                    METH_FASTCALL | METH_KEYWORDS, nullptr};
std::string g_program_insert_doc, g_circuit_insert_doc;

// Replaces `insert` by a method descriptor over `def` and points the `<<` slot of every listed type at `slot`;
// returns the replaced (pybind11) insert and `__lshift__` functions.
std::pair<PyObject*, PyObject*> install_insert(py::handle type, PyMethodDef& def, std::string& doc,
                                               binaryfunc slot, std::initializer_list<py::handle> slot_types) {
    py::object insert = type.attr("insert");
    py::object lshift = type.attr("__lshift__");
    doc = py::str(insert.attr("__doc__"));
    def.ml_doc = doc.c_str();
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), &def);
    if (!descr) throw py::error_already_set();
    type.attr("insert") = py::reinterpret_steal<py::object>(descr);
    for (py::handle t : slot_types) {
        auto* ht = reinterpret_cast<PyHeapTypeObject*>(t.ptr());
        ht->as_number.nb_lshift = slot;
        PyType_Modified(reinterpret_cast<PyTypeObject*>(t.ptr()));
    }
    return {insert.release().ptr(), lshift.release().ptr()};
}

// `LtProgram()`: a circuit function makes one program per call, and pybind11's constructor dispatch costs more
// than the program. A fresh object of the exact class with no arguments is built here as that constructor
// builds it (value, then holder and instance registration); everything else takes the replaced slot.
initproc g_program_init = nullptr;

int program_init_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    static py::detail::type_info* const info = py::detail::get_type_info(typeid(Program));
    if (Py_TYPE(self) == info->type && PyTuple_GET_SIZE(args) == 0 && (!kwargs || PyDict_GET_SIZE(kwargs) == 0)) {
        auto* inst = reinterpret_cast<py::detail::instance*>(self);
        py::detail::value_and_holder v_h = inst->get_value_and_holder(info);
        if (!v_h.instance_registered() && !v_h.holder_constructed()) {
            try {
                v_h.value_ptr() = new Program();
                v_h.type->init_instance(inst, nullptr);
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
                return -1;
            } catch (const std::exception& e) {
                PyErr_SetString(PyExc_RuntimeError, e.what());
                return -1;
            }
            return 0;
        }
    }
    return g_program_init(self, args, kwargs);
}

}  // namespace

Circuit* circuit_ptr(PyObject* o) {
    if (Circuit* c = exact_ptr<Circuit>(o)) return c;
    return exact_ptr<TrainableCircuit>(o);
}

void install_fast_calls(py::module_& m) {
    install_gates(m, std::make_integer_sequence<int, kNumGateFns>{});
    const py::handle program = m.attr("LtProgram"), circuit = m.attr("LtCircuit"), trainable = m.attr("TrainableCircuit");
    std::tie(g_program_insert, g_program_lshift) =
        install_insert(program, g_program_insert_def, g_program_insert_doc, &program_lshift_slot, {program});
    std::tie(g_circuit_insert, g_circuit_lshift) =
        install_insert(circuit, g_circuit_insert_def, g_circuit_insert_doc, &circuit_lshift_slot, {circuit, trainable});
    auto* program_type = reinterpret_cast<PyTypeObject*>(program.ptr());
    g_program_init = program_type->tp_init;
    program_type->tp_init = &program_init_slot;
    PyType_Modified(program_type);
}

}  // namespace pylattira
