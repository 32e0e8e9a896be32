// Handles, gates, circuits, programs, Pauli operators and variables.
#include <pybind11/operators.h>

#include <functional>

#include "convert.hpp"
#include "docstrings.hpp"

namespace pylattira {

using lattira::GateKind;
using lattira::Param;
using lattira::PauliExpr;
using lattira::TypeError;
using lattira::Var;

// ---------------------------------------------------------------- conversions

double to_real(py::handle o, const char* what) {
    // Tries the cheap exact cases first, then refuses types that float() would accept or half
    // accept, and leaves the rest to PyNumber_Float. Refusals are C++ exceptions that carry
    // `what`, so the caller learns which argument was wrong.
    PyObject* p = o.ptr();
    // Subclasses of float come this way too, numpy's float64 among them.
    if (PyFloat_Check(p)) return lattira::check_real(PyFloat_AS_DOUBLE(p), what);
    // bool is a subclass of int, so True gives 1.0.
    if (PyLong_Check(p)) {
        // -1.0 is both the error mark and a proper value, so the error state decides. An integer
        // such as 10**400 is beyond the range of double and sets OverflowError, which is cleared
        // before the C++ exception takes its place.
        const double v = PyLong_AsDouble(p);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw std::invalid_argument(std::string(what) + " is too large");
        }
        return v;
    }
    // float() would parse a str or bytes such as "1.5", so text has to be refused before
    // PyNumber_Float sees it.
    if (PyUnicode_Check(p) || PyBytes_Check(p) || p == Py_None || PyComplex_Check(p))
        throw TypeError(std::string(what) + " must be a real number");
    // Objects with a dtype, such as numpy scalars and arrays, are judged by its kind. Complex must
    // stop here, because numpy would convert it by dropping the imaginary part. An array of one
    // element may go on; one of several elements fails in PyNumber_Float.
    if (PyObject_HasAttrString(p, "dtype")) {
        const std::string kind = py::str(o.attr("dtype").attr("kind"));
        if (kind.size() != 1 || std::string("biuf").find(kind[0]) == std::string::npos)
            throw TypeError(std::string(what) + " must be a real number");
    } else if (!PyIndex_Check(p) && !PyObject_HasAttrString(p, "__float__")) {
        throw TypeError(std::string(what) + " must be a real number");
    }
    PyObject* f = PyNumber_Float(p);
    if (!f) {
        // Running out of memory is reported as it is; other errors, also those raised inside a
        // user's __float__, are replaced by the TypeError below.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
        PyErr_Clear();
        throw TypeError(std::string(what) + " must be a real number (one value)");
    }
    // The value is read before the reference is given up, since `f` may be freed by the DECREF.
    const double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return lattira::check_real(v, what);
}

// Accepts what has __index__, so numpy integers pass and True counts as 1. The result lies between
// 0 and 2^63 - 1.
std::int64_t to_count(py::handle o, const char* what) {
    PyObject* p = o.ptr();
    if (PyFloat_Check(p) || !PyIndex_Check(p)) throw TypeError(std::string(what) + " must be an integer");
    PyObject* idx = PyNumber_Index(p);
    if (!idx) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
        PyErr_Clear();
        throw TypeError(std::string(what) + " must be an integer");
    }
    // `overflow` carries the sign of a number that does not fit: 2**70 sets it to 1 and is called
    // too large, -2**70 sets it to -1 and is called negative.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (overflow > 0) throw std::invalid_argument(std::string(what) + " is too large");
    if (overflow < 0 || v < 0) throw std::invalid_argument(std::string(what) + " must not be negative");
    return v;
}

// Gives null for an object of another type. The pointer leads into the Python object, so
// to_handles copies the handle at once instead of keeping the address.
const QubitRef* as_qubit(py::handle o) { return value_ptr<QubitRef>(o); }

const CBitRef* as_cbit(py::handle o) { return value_ptr<CBitRef>(o); }

namespace {
// Accepts one handle or a sequence of them and returns copies in the given order. `one` is the
// lookup for the handle type, `kind` the word for it in messages. An empty sequence gives an empty
// vector.
template <class T, class F>
std::vector<T> to_handles(py::handle o, const char* what, const char* kind, F&& one) {
    std::vector<T> out;
    // a list or tuple is never a handle: skip the caster, whose failure costs more than the whole call
    if (!PyList_CheckExact(o.ptr()) && !PyTuple_CheckExact(o.ptr()))
        if (const T* h = one(o)) {
            out.push_back(*h);
            return out;
        }
    // str and bytes pass PySequence_Check, so they are named here; otherwise the message would
    // speak of their characters.
    if (PyUnicode_Check(o.ptr()) || PyBytes_Check(o.ptr()) || !PySequence_Check(o.ptr()))
        throw TypeError(std::string(what) + " must be a " + kind + " or a sequence of them");
    // A wrong item throws at once, and the handles gathered so far go away with `out`.
    auto push = [&](py::handle item) {
        const T* h = one(item);
        if (!h) throw TypeError(std::string(what) + " must hold " + kind + " handles only");
        out.push_back(*h);
    };
    // Lists and tuples, subclasses included, are read directly by index with borrowed references.
    // Other sequences go through Python iteration.
    if (PyList_Check(o.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(o.ptr());
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) push(PyList_GET_ITEM(o.ptr(), i));
    } else if (PyTuple_Check(o.ptr())) {
        const Py_ssize_t n = PyTuple_GET_SIZE(o.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) push(PyTuple_GET_ITEM(o.ptr(), i));
    } else {
        for (py::handle item : py::reinterpret_borrow<py::sequence>(o)) push(item);
    }
    return out;
}
}  // namespace

// The check for repeated qubits sits in this conversion, so the callers in this module, such as
// set_control, control and measure_all, get it without asking.
std::vector<QubitRef> to_qubits(py::handle o, const char* what) {
    auto q = to_handles<QubitRef>(o, what, "Qubit", as_qubit);
    lattira::check_distinct(q, what);
    return q;
}

// Unlike to_qubits this makes no check for repeats: [c0, c0] comes out as two entries.
std::vector<CBitRef> to_cbits(py::handle o, const char* what) { return to_handles<CBitRef>(o, what, "CBit", as_cbit); }

lattira::OpsView to_view(py::handle o) {
    // exact classes first: a failed generic cast of a program to a circuit costs more than a small run
    if (const Program* p = exact_ptr<Program>(o)) return lattira::OpsView::of(*p);
    if (const Circuit* c = exact_ptr<Circuit>(o)) return lattira::OpsView::of(*c);
    // Picks up what the exact checks let through, such as a TrainableCircuit, which derives from
    // Circuit but is a Python class of its own.
    if (const Circuit* c = value_ptr<Circuit>(o)) return lattira::OpsView::of(*c);
    if (const Program* p = value_ptr<Program>(o)) return lattira::OpsView::of(*p);
    throw TypeError("expected an LtProgram or an LtCircuit");
}

// Measurements and resets are stored as plain Ops. Python has separate classes for them, so they
// are wrapped here; a bare cast would show them as a QGate.
py::object op_to_python(const Op& op) {
    if (op.kind == GateKind::MEASURE) return py::cast(MeasureOp{op});
    if (op.kind == GateKind::RESET) return py::cast(ResetOp{op});
    return py::cast(op);
}

// Bit 0 of the index becomes the last character. For index 4 and k = 4, bit 2 is set and lands at
// position 4 - 1 - 2 = 1, giving "0100". Bits from k upwards are dropped, and k must lie between 0
// and 64, as a shift by 64 is undefined.
std::string key_of(std::uint64_t index, int k) {
    std::string s(static_cast<std::size_t>(k), '0');
    for (int j = 0; j < k; ++j)
        if ((index >> j) & 1) s[static_cast<std::size_t>(k - 1 - j)] = '1';
    return s;
}

namespace {

// Sets either `var` or `value`. For a var the Param shares the object itself and does not take its
// number now.
Param var_or_real(py::handle o) {
    Param p;
    // Plain numbers (numpy float64 included) are never variables: skip the caster, which costs more
    // than building the whole gate.
    if (!PyFloat_Check(o.ptr()) && !PyLong_Check(o.ptr())) {
        py::detail::make_caster<std::shared_ptr<Var>> c;
        if (c.load(o, false)) {
            p.var = py::detail::cast_op<std::shared_ptr<Var>>(c);
            return p;
        }
    }
    // None and strings also arrive here, since the caster refused them, and to_real turns them
    // into a TypeError about the angle.
    p.value = to_real(o, "angle");
    return p;
}

// A dense block is named by its label up to the first bracket: "abc(2)" gives "abc". A label
// without a bracket is used whole, because find then returns npos and substr runs to the end.
std::string op_name(const Op& op) {
    if (op.kind == GateKind::DENSE && op.block()) return op.block()->label.substr(0, op.block()->label.find('('));
    return lattira::gate_name(op.kind);
}

template <class Seq>
py::list qubit_list(const Seq& qs) {
    py::list l(qs.size());
    for (std::size_t i = 0; i < qs.size(); ++i) l[i] = py::cast(qs[i]);
    return l;
}

py::list ops_list(const std::vector<Op>& ops) {
    py::list l(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) l[i] = op_to_python(ops[i]);
    return l;
}

// Inserting into a circuit: gates and circuits only.
void circuit_insert(py::handle self, py::handle x) {
    // Both arguments come as bare handles, so a wrong type ends in the messages below and not in
    // pybind11's general one about signatures.
    Circuit* c = value_ptr<Circuit>(self);
    if (!c) throw TypeError("insert needs an LtCircuit");
    if (const Op* g = gate_ptr(x.ptr())) return c->insert_gate(*g);
    // A TrainableCircuit is taken here as well, through its base class.
    if (const Circuit* o = value_ptr<Circuit>(x)) return c->insert_circuit(*o);
    throw TypeError("LtCircuit.insert takes a QGate, an LtCircuit or a TrainableCircuit (use an LtProgram for "
                    "Measure and Reset)");
}

// Differs from circuit_insert in that Measure, Reset and whole programs are allowed too. The types
// are tried in turn and the first match returns, so the TypeError at the end means that none
// fitted.
void program_insert(py::handle self, py::handle x) {
    Program* pp = value_ptr<Program>(self);
    if (!pp) throw TypeError("insert needs an LtProgram");
    Program& p = *pp;
    if (const Op* g = gate_ptr(x.ptr())) return p.insert_op(*g);
    if (const Circuit* o = value_ptr<Circuit>(x)) return p.insert_circuit(*o);
    {
        // The caster sits in its own block because each attempt needs one for another type. The
        // wrapper is opened again: the program stores the Op inside, not the MeasureOp.
        py::detail::make_caster<MeasureOp> o;
        if (o.load(x, false)) return p.insert_op(py::detail::cast_op<const MeasureOp&>(o).op);
    }
    {
        py::detail::make_caster<ResetOp> o;
        if (o.load(x, false)) return p.insert_op(py::detail::cast_op<const ResetOp&>(o).op);
    }
    {
        py::detail::make_caster<Program> o;
        if (o.load(x, false)) return p.insert_program(py::detail::cast_op<const Program&>(o));
    }
    throw TypeError("LtProgram.insert takes a QGate, a circuit, a Measure, a Reset or an LtProgram");
}

py::array_t<std::complex<double>> matrix_array(const Op& op) {
    const auto m = lattira::op_matrix(op);
    // The matrix comes as one flat vector of dim * dim entries, so 16 entries give dim 4. Rounding
    // matters because a cast alone would turn a root just below a whole number into the number
    // beneath it.
    const auto dim = static_cast<py::ssize_t>(std::llround(std::sqrt(static_cast<double>(m.size()))));
    py::array_t<std::complex<double>> a({dim, dim});
    std::copy(m.begin(), m.end(), a.mutable_data());
    return a;
}

// Accepts nothing, one str (coefficient 1), one dict of terms to coefficients, one number, or a
// str with its coefficient. With no argument no term is added.
PauliExpr pauli_from_args(py::args args, py::kwargs kw) {
    // The constructor is bound with a catch-all for keywords, so pybind11 does not refuse them and
    // it has to happen here.
    if (kw && !kw.empty()) throw TypeError("PauliExpr takes positional arguments only");
    PauliExpr e;
    auto term = [](py::handle h) -> std::string {
        if (!PyUnicode_Check(h.ptr())) throw TypeError("a Pauli term must be a str");
        return h.cast<std::string>();
    };
    if (args.size() == 0) return e;
    if (args.size() == 1) {
        py::handle a = args[0];
        if (PyUnicode_Check(a.ptr())) {
            e.add(term(a), 1.0);
        } else if (PyDict_Check(a.ptr())) {
            // A bad key or coefficient throws in the middle of the loop, but `e` is still local,
            // so no half-built operator reaches Python.
            for (auto item : py::reinterpret_borrow<py::dict>(a)) e.add(term(item.first), to_real(item.second, "Pauli coefficient"));
        } else {
            e.add("", to_real(a, "Pauli coefficient"));
        }
        return e;
    }
    if (args.size() == 2) {
        e.add(term(args[0]), to_real(args[1], "Pauli coefficient"));
        return e;
    }
    throw TypeError("PauliExpr takes at most two arguments");
}

// Gives a list of (dict, coefficient) pairs, the dict mapping a position to its letter. A term
// with X on 0 and Z on 3 and weight 0.5 becomes ({0: "X", 3: "Z"}, 0.5).
py::object term_list(const PauliExpr& e, bool keep_zero) {
    py::list out;
    for (const auto& t : e.term_list(keep_zero)) {
        py::dict d;
        for (const auto& [idx, letter] : t.factors) d[py::int_(idx)] = py::str(std::string(1, letter));
        out.append(py::make_tuple(d, py::float_(t.coef)));
    }
    return out;
}

}  // namespace

// The order of registration matters: a base class must be known before a class that derives from
// it, as with LtCircuit and TrainableCircuit. The handle types come first, so later signatures can
// name them.
void bind_core(py::module_& m) {
    // ------------------------------------------------------------ handles
    py::class_<QubitRef>(m, "Qubit", doc::kQubit)
        .def_property_readonly("addr", [](const QubitRef& q) { return q.addr; }, doc::kQubitAddr)
        .def("__repr__", [](const QubitRef& q) { return "Qubit(" + lattira::qubit_label(q.addr) + ")"; })
        .def("__eq__", [](const QubitRef& a, const QubitRef& b) { return a == b; }, py::is_operator())
        .def("__ne__", [](const QubitRef& a, const QubitRef& b) { return a != b; }, py::is_operator())
        .def("__hash__", [](const QubitRef& q) {
            // Shifting `gen` into the upper half keeps small values apart: gen 1 with addr 0 and
            // gen 0 with addr 1 enter the hash as different numbers. Fields that equality ignores
            // must not be mixed in, or equal handles could get different hashes.
            return static_cast<py::ssize_t>(std::hash<std::uint64_t>()(q.machine * 1000003ULL ^ (std::uint64_t{q.gen} << 32) ^ q.addr));
        })
        .def("__reduce__", [](const QubitRef&) -> py::object { throw TypeError("Qubit handles cannot be pickled"); });

    // As with Qubit, __reduce__ raises, which stops copy.copy and copy.deepcopy as well as pickle.
    py::class_<CBitRef>(m, "CBit", doc::kCBit)
        .def_property_readonly("addr", [](const CBitRef& c) { return c.addr; }, doc::kCBitAddr)
        .def_property_readonly("name", [](const CBitRef& c) { return "c" + std::to_string(c.addr); }, doc::kCBitName)
        .def("__repr__", [](const CBitRef& c) { return "CBit(" + lattira::cbit_label(c.addr) + ")"; })
        .def("__eq__", [](const CBitRef& a, const CBitRef& b) { return a == b; }, py::is_operator())
        .def("__ne__", [](const CBitRef& a, const CBitRef& b) { return a != b; }, py::is_operator())
        .def("__hash__", [](const CBitRef& c) {
            // Follows the Qubit formula with `bgen` added. The last XOR is outside the hash: with
            // bgen 0 a CBit and a Qubit of the same machine, gen and addr would otherwise hash
            // alike and collide in a shared dict.
            return static_cast<py::ssize_t>(std::hash<std::uint64_t>()(c.machine * 1000003ULL ^ (std::uint64_t{c.gen} << 32) ^ c.addr ^
                                                                   (std::uint64_t{c.bgen} << 20)) ^ 0x5bd1e995);
        })
        .def("__reduce__", [](const CBitRef&) -> py::object { throw TypeError("CBit handles cannot be pickled"); });

    // ------------------------------------------------------------ variables
    py::class_<Var, std::shared_ptr<Var>>(m, "var", doc::kVar)
        .def(py::init([](py::handle v) { return std::make_shared<Var>(to_real(v, "var value")); }), py::arg("value"),
             doc::kVarInit)
        .def("get_value", [](const Var& v) {
            // A new array of one element is made on each call, so writing into it leaves the var
            // as it was; set_value is the way to change it.
            py::array_t<double> a(1);
            a.mutable_data()[0] = v.get();
            return a;
        }, doc::kVarGet)
        .def("set_value", [](Var& v, py::handle x) { v.set(to_real(x, "var value")); }, py::arg("value"), doc::kVarSet)
        .def("__repr__", [](const Var& v) { return "var(" + lattira::python_float_repr(v.get()) + ")"; });

    // ------------------------------------------------------------ operations
    {
        // The gate type is made by make_gate_type and not by py::class_, so there is no chain of
        // .def calls; the two helpers below attach functions to it as attributes.
        const py::handle qgate = make_gate_type(m);
        auto method = [&](const char* name, auto&& f, const char* text = "") {
            // The function is set without a link to an earlier one, so a second use of the same
            // name replaces the first and does not add an overload.
            qgate.attr(name) = py::cpp_function(std::forward<decltype(f)>(f), py::name(name), py::is_method(qgate),
                                                py::doc(text));
        };
        auto property = [&](const char* name, auto&& f, const char* text) {
            // Calls Python's own `property` with a getter and None for setter and deleter, which
            // makes the attribute read-only.
            qgate.attr(name) = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
                py::cpp_function(std::forward<decltype(f)>(f), py::is_method(qgate)), py::none(), py::none(), text);
        };
        property("name", &op_name, doc::kQGateName);
        property("targets", [](const Op& op) { return qubit_list(op.targets()); }, doc::kQGateTargets);
        property("controls", [](const Op& op) { return qubit_list(op.controls()); }, doc::kQGateControls);
        property("params", [](const Op& op) {
            // The parameters come out as floats, so a gate bound to a var shows a number here and
            // not the var object.
            py::tuple t(op.nparams());
            for (int i = 0; i < op.nparams(); ++i) t[static_cast<std::size_t>(i)] = py::float_(op.param(i));
            return t;
        }, doc::kQGateParams);
        property("is_dagger", [](const Op& op) { return op.dagger(); }, doc::kQGateIsDagger);
        method("matrix", &matrix_array, doc::kQGateMatrix);
        method("__str__", [](const Op& op) { return lattira::op_text(op); });
        method("__repr__", [](const Op& op) { return "QGate(" + lattira::op_text(op) + ")"; });
    }

    // Wraps the Op from make_measure in a type of its own. That is why circuit_insert, which looks
    // for gates and circuits, refuses it while program_insert has a branch for it.
    py::class_<MeasureOp>(m, "Measure", doc::kMeasure)
        .def(py::init([](const QubitRef& q, const CBitRef& c) { return MeasureOp{lattira::make_measure(q, c)}; }),
             py::arg("qubit"), py::arg("cbit"), doc::kMeasureInit)
        .def_property_readonly("qubit", [](const MeasureOp& o) { return o.op.targets()[0]; }, doc::kMeasureQubit)
        .def_property_readonly("cbit", [](const MeasureOp& o) { return o.op.cbit(); }, doc::kMeasureCBit)
        .def("__str__", [](const MeasureOp& o) { return lattira::op_text(o.op); })
        .def("__repr__", [](const MeasureOp& o) { return "Measure(" + lattira::op_text(o.op) + ")"; });

    py::class_<ResetOp>(m, "Reset", doc::kReset)
        .def(py::init([](const QubitRef& q) { return ResetOp{lattira::make_reset(q)}; }), py::arg("qubit"), doc::kResetInit)
        .def_property_readonly("qubit", [](const ResetOp& o) { return o.op.targets()[0]; }, doc::kResetQubit)
        .def("__str__", [](const ResetOp& o) { return lattira::op_text(o.op); })
        .def("__repr__", [](const ResetOp& o) { return "Reset(" + lattira::op_text(o.op) + ")"; });

    // ------------------------------------------------------------ gate functions
    using lattira::make_gate1;
    using lattira::make_gate2;
    // `m` is captured by reference because it is used just while registering. The inner lambda
    // lives on in the module, so it holds its own copy of `k`.
    auto g1 = [&m](const char* name, GateKind k, const char* text) {
        m.def(name, [k](const QubitRef& q) { return make_gate1(k, q); }, py::arg("qubit"), text);
    };
    g1("H", GateKind::H, doc::kH);
    g1("X", GateKind::X, doc::kX);
    g1("Y", GateKind::Y, doc::kY);
    g1("Z", GateKind::Z, doc::kZ);
    g1("S", GateKind::S, doc::kS);
    g1("T", GateKind::T, doc::kT);
    // The angle stays an untyped handle, so that one signature serves both numbers and vars;
    // var_or_real makes the choice at each call.
    auto r1 = [&m](const char* name, GateKind k, const char* text) {
        m.def(name, [k](const QubitRef& q, py::handle a) { return make_gate1(k, q, {var_or_real(a)}); }, py::arg("qubit"),
              py::arg("angle"), text);
    };
    r1("RX", GateKind::RX, doc::kRX);
    r1("RY", GateKind::RY, doc::kRY);
    r1("RZ", GateKind::RZ, doc::kRZ);
    r1("U1", GateKind::U1, doc::kU1);
    m.def("U2", [](const QubitRef& q, py::handle phi, py::handle lam) {
        return make_gate1(GateKind::U2, q, {var_or_real(phi), var_or_real(lam)});
    }, py::arg("qubit"), py::arg("phi"), py::arg("lam"), doc::kU2);
    m.def("U3", [](const QubitRef& q, py::handle th, py::handle phi, py::handle lam) {
        // The parameters are stored in the order theta, phi, lam, and that is also the order in
        // which `params` lists them.
        return make_gate1(GateKind::U3, q, {var_or_real(th), var_or_real(phi), var_or_real(lam)});
    }, py::arg("qubit"), py::arg("theta"), py::arg("phi"), py::arg("lam"), doc::kU3);
    m.def("CNOT", [](const QubitRef& c, const QubitRef& t) { return make_gate2(GateKind::CNOT, c, t); }, py::arg("control"),
          py::arg("target"), doc::kCNOT);
    m.def("CZ", [](const QubitRef& c, const QubitRef& t) { return make_gate2(GateKind::CZ, c, t); }, py::arg("control"),
          py::arg("target"), doc::kCZ);
    m.def("SWAP", [](const QubitRef& a, const QubitRef& b) { return make_gate2(GateKind::SWAP, a, b); }, py::arg("qubit1"),
          py::arg("qubit2"), doc::kSWAP);
    m.def("RXX", [](const QubitRef& a, const QubitRef& b, py::handle th) {
        return make_gate2(GateKind::RXX, a, b, var_or_real(th));
    }, py::arg("qubit1"), py::arg("qubit2"), py::arg("angle"), doc::kRXX);

    // These names build the same operations as H, X, Y and Z above; the results carry no mark of
    // the name they were made by.
    auto tg = [&m](const char* name, GateKind k) {
        m.def(name, [k](const QubitRef& q) { return make_gate1(k, q); }, py::arg("qubit"), doc::kTrainableFixed);
    };
    tg("TrainableGate_H", GateKind::H);
    tg("TrainableGate_X", GateKind::X);
    tg("TrainableGate_Y", GateKind::Y);
    tg("TrainableGate_Z", GateKind::Z);
    // Does what r1 does, except that the keyword is `value` instead of `angle`, so the two helpers
    // cannot be merged without changing calls by keyword.
    auto tr = [&m](const char* name, GateKind k) {
        m.def(name, [k](const QubitRef& q, py::handle v) { return make_gate1(k, q, {var_or_real(v)}); }, py::arg("qubit"),
              py::arg("value"), doc::kTrainableRotation);
    };
    tr("TrainableGate_RX", GateKind::RX);
    tr("TrainableGate_RY", GateKind::RY);
    tr("TrainableGate_RZ", GateKind::RZ);
    m.def("TrainableGate_CNOT", [](const QubitRef& c, const QubitRef& t) { return make_gate2(GateKind::CNOT, c, t); },
          py::arg("control"), py::arg("target"), doc::kTrainableFixed);
    m.def("TrainableGate_CZ", [](const QubitRef& c, const QubitRef& t) { return make_gate2(GateKind::CZ, c, t); },
          py::arg("control"), py::arg("target"), doc::kTrainableFixed);

    // ------------------------------------------------------------ circuits and programs
    py::class_<Circuit>(m, "LtCircuit", doc::kLtCircuit)
        .def(py::init<>(), doc::kCircuitInit)
        .def("insert", [](py::object self, py::handle x) {
            // `self` is taken as a Python object and handed back, so the result is the very
            // circuit that was changed and calls can be chained: c << a << b inserts a, then b,
            // into c.
            circuit_insert(self, x);
            return self;
        }, py::arg("item"), doc::kCircuitInsert)
        .def("__lshift__", [](py::object self, py::handle x) {
            circuit_insert(self, x);
            return self;
        }, doc::kCircuitLshift)
        .def("set_control", [](py::object self, py::handle qs) {
            // Changes this circuit in place and returns it, whereas `control` below works on a
            // const circuit and returns its result as a separate object.
            self.cast<Circuit&>().set_control(to_qubits(qs, "set_control"));
            return self;
        }, py::arg("qubits"), doc::kCircuitSetControl)
        .def("control", [](const Circuit& c, py::handle qs) { return c.control(to_qubits(qs, "control")); }, py::arg("qubits"),
             doc::kCircuitControl)
        .def("dagger", &Circuit::dagger, doc::kCircuitDagger)
        .def("ops", [](const Circuit& c) { return ops_list(c.effective_ops()); }, doc::kCircuitOps)
        .def("qubits", [](const Circuit& c) { return qubit_list(c.qubits()); }, doc::kCircuitQubits)
        .def("__str__", [](const Circuit& c) { return lattira::circuit_text("LtCircuit", lattira::OpsView::of(c)); })
        .def("__repr__", [](const Circuit& c) { return lattira::circuit_header("LtCircuit", lattira::OpsView::of(c)); });

    // Naming Circuit as the base gives this class insert, control, dagger and the rest without
    // binding them again. `feed` is a member of Circuit in C++ but is offered to Python on this
    // class alone. The text methods are repeated to show the other class name.
    py::class_<TrainableCircuit, Circuit>(m, "TrainableCircuit", doc::kTrainableCircuit)
        .def(py::init<>(), doc::kCircuitInit)
        .def("feed", &Circuit::feed, doc::kTrainableFeed)
        .def("__str__", [](const Circuit& c) { return lattira::circuit_text("TrainableCircuit", lattira::OpsView::of(c)); })
        .def("__repr__", [](const Circuit& c) { return lattira::circuit_header("TrainableCircuit", lattira::OpsView::of(c)); });

    py::class_<Program>(m, "LtProgram", doc::kLtProgram)
        .def(py::init<>(), doc::kProgramInit)
        .def("insert", [](py::object self, py::handle x) {
            program_insert(self, x);
            return self;
        }, py::arg("item"), doc::kProgramInsert)
        .def("__lshift__", [](py::object self, py::handle x) {
            // Shares program_insert with `insert`, so both forms accept the same types and fail
            // with the same messages.
            program_insert(self, x);
            return self;
        }, doc::kProgramLshift)
        .def("ops", [](const Program& p) { return ops_list(p.ops()); }, doc::kProgramOps)
        .def("qubits", [](const Program& p) { return qubit_list(p.qubits()); }, doc::kProgramQubits)
        .def("cbits", [](const Program& p) {
            py::list l;
            for (const auto& c : p.cbits()) l.append(py::cast(c));
            return l;
        }, doc::kProgramCBits)
        .def("__str__", [](const Program& p) { return lattira::circuit_text("LtProgram", lattira::OpsView::of(p)); })
        .def("__repr__", [](const Program& p) { return lattira::circuit_header("LtProgram", lattira::OpsView::of(p)); });

    m.def("new_blank_circuit", [] { return Circuit(); }, doc::kNewBlankCircuit);
    // to_qubits also accepts a single handle, so a lone Qubit works as a layer of one.
    m.def("hadamard_layer", [](py::handle qs) { return lattira::hadamard_layer(to_qubits(qs, "hadamard_layer")); },
          py::arg("qubits"), doc::kHadamardLayer);
    m.def("measure_all", [](py::handle qs, py::handle cs) {
        return lattira::measure_all(to_qubits(qs, "measure_all"), to_cbits(cs, "measure_all"));
    }, py::arg("qubits"), py::arg("cbits"), doc::kMeasureAll);
    m.def("amplitude_prep", [](py::handle qs, py::handle values) {
        // The qubits are converted first, so when both arguments are wrong the error speaks of the
        // qubits.
        const auto q = to_qubits(qs, "amplitude_prep");
        if (PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr()))
            throw TypeError("amplitude_prep: values must be a sequence of real numbers");
        std::vector<double> v;
        if (py::isinstance<py::array>(values)) {
            const auto arr = py::reinterpret_borrow<py::array>(values);
            const char kind = arr.dtype().kind();
            if (kind == 'c') throw TypeError("amplitude_prep: complex values are not supported");
            // Other kinds, object arrays above all, are read value by value through to_real; ravel
            // flattens them first, or the loop would hand over whole rows. The numeric kinds take
            // the bulk copy below.
            if (std::string("biuf").find(kind) == std::string::npos) {
                for (py::handle x : arr.attr("ravel")()) v.push_back(to_real(x, "amplitude_prep value"));
            } else {
                const auto flat = bindings_common::c_array<double>(arr);  // row-major: flat already
                // An array of shape (2, 2) therefore counts as four values, row after row.
                v.assign(flat.data(), flat.data() + flat.size());
            }
        } else if (PySequence_Check(values.ptr())) {
            // Plain sequences are not flattened: a nested list fails in to_real, because its items
            // are lists and not numbers.
            for (py::handle x : py::reinterpret_borrow<py::sequence>(values)) v.push_back(to_real(x, "amplitude_prep value"));
        } else {
            throw TypeError("amplitude_prep: values must be a sequence of real numbers");
        }
        return lattira::amplitude_prep(q, v);
    }, py::arg("qubits"), py::arg("values"), doc::kAmplitudePrep);

    // ------------------------------------------------------------ Pauli operators
    py::class_<PauliExpr>(m, "PauliExpr", doc::kPauliExpr)
        .def(py::init(&pauli_from_args), doc::kPauliInit)
        .def("__add__", [](const PauliExpr& a, const PauliExpr& b) {
            // Works on a copy, so both operands keep their terms; the in-place forms below change
            // the left one instead.
            PauliExpr r = a;
            r += b;
            return r;
        }, py::is_operator())
        .def("__sub__", [](const PauliExpr& a, const PauliExpr& b) {
            PauliExpr r = a;
            r -= b;
            return r;
        }, py::is_operator())
        .def("__iadd__", [](py::object self, const PauliExpr& b) {
            // Returning the same object matters: Python binds the name on the left of += to the
            // result, so other names for this operator see the change too.
            self.cast<PauliExpr&>() += b;
            return self;
        }, py::is_operator())
        .def("__isub__", [](py::object self, const PauliExpr& b) {
            self.cast<PauliExpr&>() -= b;
            return self;
        }, py::is_operator())
        .def("__mul__", [](const PauliExpr& a, py::handle w) -> py::object {
            // Without this test a second operator would reach to_real and be refused as not being
            // a real number, which would hide the actual reason.
            if (py::isinstance<PauliExpr>(w)) throw TypeError("the product of two Pauli operators is not provided");
            return py::cast(a.scaled(to_real(w, "Pauli scale factor")));
        })
        .def("__rmul__", [](const PauliExpr& a, py::handle w) {
            // Serves 2 * e: the int does not know how to multiply by this type, so Python turns to
            // the right operand.
            return a.scaled(to_real(w, "Pauli scale factor"));
        })
        .def("__truediv__", [](const PauliExpr& a, py::handle w) {
            const double d = to_real(w, "Pauli divisor");
            // Must come before the reciprocal, which would be infinite for zero; -0.0 compares
            // equal to 0.0 and is refused as well. A divisor of 4 scales by 0.25.
            if (d == 0.0) throw std::invalid_argument("division of a Pauli operator by zero");
            return a.scaled(1.0 / d);
        })
        .def("__neg__", [](const PauliExpr& a) { return a.scaled(-1.0); })
        .def("__eq__", [](const PauliExpr& a, const PauliExpr& b) { return a == b; }, py::is_operator())
        .def("terms", [](const PauliExpr& e) {
            py::dict d;
            // keys() and coefs() run in parallel, so index i joins a term to its weight. The dict
            // is a copy, and changing it does not touch the operator.
            for (std::size_t i = 0; i < e.keys().size(); ++i) d[py::str(e.keys()[i])] = py::float_(e.coefs()[i]);
            return d;
        }, doc::kPauliTerms)
        .def("toTermList", [](const PauliExpr& e, py::handle keep_zero) {
            // The flag is taken by truth value, so 0 or None works like False. A failing __bool__
            // gives -1, and its Python error is passed on.
            const int truth = PyObject_IsTrue(keep_zero.ptr());
            if (truth < 0) throw py::error_already_set();
            return term_list(e, truth != 0);
        }, py::arg("keep_zero") = true, doc::kPauliTermList)
        .def("__str__", &PauliExpr::repr)
        .def("__repr__", &PauliExpr::repr);
}

}  // namespace pylattira
