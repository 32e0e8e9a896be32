// Direct C entry points for the reads a circuit function ends with: CpuEngine.probs_as_list and the
// measurement helper's probabilities. They take the plain form (an exact machine, program and qubit list, a
// small program that runs under the interpreter lock) and hand everything else, errors included, to the
// checked pybind11 path.
#include "convert.hpp"
#include "fast_calls.hpp"

namespace pylattira {

using lattira::CpuEngine;

namespace {

PyObject* g_probs_as_list = nullptr;

// The view of an exact program or circuit small enough to run in place.
bool small_view(PyObject* prog, lattira::OpsView& v) {
    if (const Program* p = exact_ptr<Program>(prog))
        v = lattira::OpsView::of(*p);
    else if (const Circuit* c = circuit_ptr(prog))
        v = lattira::OpsView::of(*c);
    else
        return false;
    return runs_in_place(v, false);
}

bool exact_qubits(PyObject* o, std::vector<QubitRef>& out) {
    if (!PyList_CheckExact(o)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(o);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const QubitRef* q = exact_ptr<QubitRef>(PyList_GET_ITEM(o, i));
        if (!q) return false;
        out.push_back(*q);
    }
    return true;
}

// The probabilities as a list, or nullptr when anything fails: with no error set the caller then takes the
// checked path, which raises what it always raised; an error raised by Python code during the run (a signal
// handler's, Ctrl-C) stays set and is the call's result.
PyObject* probs_or_null(CpuEngine& e, const lattira::OpsView& v, const std::vector<QubitRef>& qs, std::int64_t limit) {
    try {
        return float_list(e.probs(v, qs, limit), "probs_as_list").release().ptr();
    } catch (py::error_already_set& err) {
        err.restore();
        return nullptr;
    } catch (const std::exception&) {
        PyErr_Clear();
        return nullptr;
    }
}

// A direct entry point's body with every C++ exception turned into a Python one.
template <class Body>
PyObject* guarded(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

PyObject* probs_as_list_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    CpuEngine* e = exact_ptr<CpuEngine>(self);
    lattira::OpsView v;
    if (e && !kwnames && (nargs == 2 || nargs == 3) && small_view(args[0], v)) {
        std::vector<QubitRef> qs;
        bool plain = false;
        try {
            plain = exact_qubits(args[1], qs);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
        long long limit = -1;
        int overflow = 0;
        if (nargs == 3) limit = PyLong_CheckExact(args[2]) ? PyLong_AsLongLongAndOverflow(args[2], &overflow) : -2;
        if (plain && limit >= -1 && !overflow)
            if (PyObject* r = probs_or_null(*e, v, qs, limit); r || PyErr_Occurred()) return r;
    }
    return call_fallback(g_probs_as_list, self, args, nargs, kwnames);
}

// _probs_measure(measure_qubits, prog, machine, qubits): the probabilities for the plain call of the
// measurement helper (a list of int indices into a list of qubits, an exact CpuEngine), else NotImplemented.
PyObject* probs_measure_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    if (kwnames || PyVectorcall_NARGS(nargsf) != 4) Py_RETURN_NOTIMPLEMENTED;
    return guarded([&]() -> PyObject* {
        PyObject *which = args[0], *prog = args[1], *machine = args[2], *qubits = args[3];
        CpuEngine* e = exact_ptr<CpuEngine>(machine);
        lattira::OpsView v;
        if (!e || !PyList_CheckExact(which) || !PyList_CheckExact(qubits) || !small_view(prog, v)) Py_RETURN_NOTIMPLEMENTED;
        const Py_ssize_t n = PyList_GET_SIZE(qubits), k = PyList_GET_SIZE(which);
        std::vector<QubitRef> qs;
        qs.reserve(static_cast<std::size_t>(k));
        for (Py_ssize_t i = 0; i < k; ++i) {
            PyObject* item = PyList_GET_ITEM(which, i);
            if (!PyLong_CheckExact(item)) Py_RETURN_NOTIMPLEMENTED;
            int overflow = 0;
            long long idx = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (overflow || idx < -n || idx >= n) Py_RETURN_NOTIMPLEMENTED;
            if (idx < 0) idx += n;
            const QubitRef* q = exact_ptr<QubitRef>(PyList_GET_ITEM(qubits, static_cast<Py_ssize_t>(idx)));
            if (!q) Py_RETURN_NOTIMPLEMENTED;
            qs.push_back(*q);
        }
        if (PyObject* r = probs_or_null(*e, v, qs, -1); r || PyErr_Occurred()) return r;
        Py_RETURN_NOTIMPLEMENTED;
    });
}

PyMethodDef g_probs_as_list_def = {"probs_as_list",
                                   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&probs_as_list_entry)),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};
std::string g_probs_as_list_doc;

PyMethodDef g_probs_measure_def = {
    "_probs_measure", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&probs_measure_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    "_probs_measure(measure_qubits, prog, machine, qubits)\n--\n\nProbabilities of qubits[i] for i in "
    "measure_qubits on an exact CpuEngine, or NotImplemented for any other form of the call."};

}  // namespace

void install_fast_runs(py::module_& m) {
    const py::handle cpu = m.attr("CpuEngine");
    py::object original = cpu.attr("probs_as_list");
    g_probs_as_list_doc = py::str(original.attr("__doc__"));
    g_probs_as_list_def.ml_doc = g_probs_as_list_doc.c_str();
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cpu.ptr()), &g_probs_as_list_def);
    if (!descr) throw py::error_already_set();
    cpu.attr("probs_as_list") = py::reinterpret_steal<py::object>(descr);
    g_probs_as_list = original.release().ptr();
    PyObject* f = PyCFunction_NewEx(&g_probs_measure_def, m.ptr(), m.attr("__name__").ptr());
    if (!f) throw py::error_already_set();
    m.attr("_probs_measure") = py::reinterpret_steal<py::object>(f);
}

}  // namespace pylattira
