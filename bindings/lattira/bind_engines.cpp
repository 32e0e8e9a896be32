// Machines, runs and reads, the HHL solver and the module functions.
#include <utility>

#include "convert.hpp"
#include "docstrings.hpp"
#include "lattira/interrupt.hpp"
#include "lattira/memory.hpp"
#include "lattira/random.hpp"
#include "without_gil.h"

namespace pylattira {

using bindings_common::without_gil;
using lattira::Counts;
using lattira::CpuEngine;
using lattira::Engine;
using lattira::EngineKind;
using lattira::HhlSolver;
using lattira::Nimbrex;
using lattira::NoiseEngine;
using lattira::NoiseKind;
using lattira::OpsView;
using lattira::TypeError;

namespace {

// Covers just the two machine kinds that open_engine can create. The library's own EngineKind also
// has Remote, which the module-level sample_counts tests for. Python sees this enum under the name
// EngineKind.
enum class PyEngineKind { CPU, NOISE };

// Runs `f(view)` on the program; programs big enough to matter run without the interpreter lock,
// on a private copy of their operations.
template <class F>
auto with_program(py::handle prog, bool density, F&& f) {
    // The view is taken while the interpreter lock is held. Callers convert their arguments before
    // this call and build Python results after it, because f may run without the lock and so must
    // not touch a Python object.
    const OpsView v = to_view(prog);
    if (runs_in_place(v, density)) return f(v);
    // The copy has to be finished before the lock is released: from then on another Python thread
    // may run and change the program. It lives until f returns, so a result of f must not point
    // into the view.
    const lattira::OpsSnapshot snap = lattira::snapshot(v);
    return without_gil([&] { return f(snap.view()); });
}

// Python results are built in place, one checked object at a time, after an estimate of their size has been
// checked against the memory available: a result that cannot fit raises MemoryError before the first object.
constexpr std::uint64_t kListSlot = 8, kFloatObject = 24, kComplexObject = 32;

// Bytes for a key of k characters, rounded up to a multiple of 16. For k = 3 the sum is 67, which
// gives 4 * 16 = 64; k = 15 still gives 64, and k = 16 gives 80.
std::uint64_t str_object(int k) { return (49 + static_cast<std::uint64_t>(k) + 15) / 16 * 16; }
std::uint64_t dict_entry() { return 48; }  // entry and index, at two-thirds load

// Raises through require_memory when the estimate does not fit. per_entry is a divisor here and
// must not be zero. Callers pass the cost of one entry including its list slot or dict entry, so a
// new result type needs its own sum.
void require_result(std::uint64_t entries, std::uint64_t per_entry, const char* what) {
    if (entries < lattira::kMemoryCheckFrom / per_entry) return;  // no message built for small results
    lattira::require_memory(entries * per_entry, std::string("the result of ") + what + " (" +
                                                     std::to_string(entries) + " entries)");
}

// The same check before a run whose result has 2^k entries (or `limit` of them), so that nothing is simulated
// for a result that cannot be returned.
void require_result_of(std::size_t k, std::int64_t limit, std::uint64_t per_entry, const char* what) {
    if (k >= 63) return;  // the simulation limit refuses these
    std::uint64_t entries = std::uint64_t{1} << k;
    // A negative limit means the full result. With k = 10 a limit of 100 gives 100 entries; with k
    // = 3 the same limit leaves all 8, since it can lower the number but not raise it.
    if (limit >= 0 && static_cast<std::uint64_t>(limit) < entries) entries = static_cast<std::uint64_t>(limit);
    require_result(entries, per_entry, what);
}

// Takes ownership of a new reference and turns a null result into the C++ form of the pending
// Python error. Pass it new references alone: a borrowed one would be released once too often.
py::object checked(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The key string of `index` over k bits, made directly as an ASCII str.
py::object key_object(std::uint64_t index, int k) {
    // A maximum character of 127 makes CPython choose the compact ASCII layout with one byte per
    // character, which is what allows the plain char writes below. Writing into the str is allowed
    // because no other code has seen it yet.
    py::object s = checked(PyUnicode_New(k, 127));
    auto* data = static_cast<char*>(PyUnicode_DATA(s.ptr()));
    // Bit 0 of the index becomes the last character. Index 6 over 4 bits has bits 1 and 2 set,
    // which land at positions 2 and 1, giving "0110". With k = 0 the loop does nothing and the key
    // is the empty string.
    for (int j = 0; j < k; ++j) data[k - 1 - j] = ((index >> j) & 1) ? '1' : '0';
    return s;
}

}  // namespace

namespace {

// Float objects of former probability lists, one per list position, each held once here. A circuit function
// reads such a list per call and drops it; making and freeing hundreds of floats per call cost more than
// running a small program. A kept float gets its new value only while this pool holds its one reference, so
// nothing else can ever see it change; otherwise a new float takes its place.
class FloatPool {
public:
    // Caps the pool at 4096 floats. List positions from 4096 on get an ordinary new float on each
    // call, so one long list cannot make the pool grow without bound.
    static constexpr std::size_t kMax = std::size_t{1} << 12;

    // A new reference to a float of value v for position i of a list.
    PyObject* take(std::size_t i, double v) {
        if (i >= kMax) return PyFloat_FromDouble(v);
        // New slots start as null, meaning that no float has been made for that position yet. The
        // slot reference below is taken after this resize because growing the vector may move its
        // elements.
        if (i >= kept_.size()) kept_.resize(i + 1, nullptr);
        PyObject*& slot = kept_[i];
        // A count of 1 means that the list which last used this float is gone. If a caller drops
        // its 8-entry list before the next call, all 8 floats are reused; if it still holds the
        // list, each count is at least 2 and the other branch makes new floats.
        if (slot && Py_REFCNT(slot) == 1) {
            reinterpret_cast<PyFloatObject*>(slot)->ob_fval = v;
        } else {
            // The new float is made before the old one is given up, so a failed allocation leaves
            // the slot as it was and the null return reports the Python error to checked().
            PyObject* f = PyFloat_FromDouble(v);
            if (!f) return nullptr;
            Py_XDECREF(slot);
            slot = f;
        }
        // This second reference belongs to the caller, while the pool keeps its own. Without it
        // the list would release the pool's reference when it is freed, and the slot would point
        // to a dead object.
        Py_INCREF(slot);
        return slot;
    }

private:
    std::vector<PyObject*> kept_;  // owned references, kept for the life of the process
};

// The pool has no lock of its own, and it changes reference counts and float values in place. It
// must therefore be used with the interpreter lock held, which is the case when results are built
// after with_program has returned.
FloatPool& float_pool() {
    static FloatPool* const pool = new FloatPool;  // never destroyed: it may not decref after finalisation
    return *pool;
}

}  // namespace

py::list float_list(const std::vector<double>& p, const char* what) {
    require_result(p.size(), kListSlot + kFloatObject, what);
    // The list starts with null slots and is filled below by PyList_SET_ITEM, which takes over the
    // reference it is given. Should a float fail on the way, checked throws and the partly filled
    // list is freed normally.
    py::list l = py::reinterpret_steal<py::list>(checked(PyList_New(static_cast<Py_ssize_t>(p.size()))).release());
    FloatPool& pool = float_pool();
    for (std::size_t i = 0; i < p.size(); ++i)
        PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i), checked(pool.take(i, p[i])).release().ptr());
    return l;
}

namespace {

// Position i of p becomes the key that spells i over k bits, so p must be in index order. It may
// hold fewer than 2^k values when a limit was given; the keys keep their full width of k
// characters even then.
py::dict prob_dict(const std::vector<double>& p, int k, const char* what) {
    require_result(p.size(), str_object(k) + kFloatObject + dict_entry(), what);
    py::dict d = py::reinterpret_steal<py::dict>(checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(p.size()))).release());
    for (std::size_t i = 0; i < p.size(); ++i) {
        // PyDict_SetItem takes references of its own, unlike PyList_SET_ITEM, so key and value
        // stay owned here and drop theirs at the end of each round. Releasing them into the call
        // would leak both.
        const py::object key = key_object(i, k);
        const py::object value = checked(PyFloat_FromDouble(p[i]));
        if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    return d;
}

// Makes a key for each outcome present in c, not for all 2^k. The number of entries is known after
// the run at the earliest, so the size check sits here and has no counterpart before the
// simulation.
py::dict count_dict(const Counts& c, int k) {
    require_result(c.size(), str_object(k) + 32 + dict_entry(), "sample_counts");
    // Sized once for all outcomes: no rehashing while a million keys go in.
    py::dict d = py::reinterpret_steal<py::dict>(checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(c.size()))).release());
    for (const auto& [key, n] : c) {
        const py::object value = checked(PyLong_FromUnsignedLongLong(n));
        if (PyDict_SetItem(d.ptr(), key_object(key, k).ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    return d;
}

}  // namespace

std::vector<lattira::PauliTerm> to_terms(py::handle h) {
    {
        // A PauliExpr is tried first, with implicit conversion off, so that another object is not
        // turned into one silently but goes on to the term-list checks below.
        py::detail::make_caster<lattira::PauliExpr> c;
        if (c.load(h, false)) return py::detail::cast_op<const lattira::PauliExpr&>(c).term_list(true);
    }
    // A str also passes PySequence_Check, so it has to be excluded by name, here and for each
    // term. Otherwise a two-character str would pass as a pair.
    if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()))
        throw TypeError("hamiltonian must be a PauliExpr or a term list");
    // Builds one PauliTerm per pair, in the given order. The pair ({0: 'X', 2: 'Z'}, 0.5) yields
    // the factors (0, 'X') and (2, 'Z') with coefficient 0.5. An empty sequence yields an empty
    // vector.
    std::vector<lattira::PauliTerm> out;
    for (py::handle item : py::reinterpret_borrow<py::sequence>(h)) {
        if (!PySequence_Check(item.ptr()) || PyUnicode_Check(item.ptr()) || PySequence_Size(item.ptr()) != 2)
            throw std::invalid_argument("observe_mean: a term must be a pair (mapping, coefficient)");
        const py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
        py::object mapping = pair[0];
        py::object coef = pair[1];
        if (!PyDict_Check(mapping.ptr())) throw std::invalid_argument("observe_mean: a term mapping must be a dict");
        lattira::PauliTerm t;
        for (auto kv : py::reinterpret_borrow<py::dict>(mapping)) {
            if (!PyLong_Check(kv.first.ptr()) || !PyUnicode_Check(kv.second.ptr()))
                throw std::invalid_argument("observe_mean: a term maps int indices to 'X', 'Y' or 'Z'");
            const long long idx = kv.first.cast<long long>();
            const std::string letter = kv.second.cast<std::string>();
            // The upper bound of 2^31 - 1 means that the cast to 32 bits below loses nothing. The
            // letter is measured in UTF-8 bytes, so one non-ASCII character is refused as well;
            // which ASCII character it is does not get checked here.
            if (idx < 0 || idx > 0x7fffffffLL || letter.size() != 1)
                throw std::invalid_argument("observe_mean: bad term entry");
            t.factors.emplace_back(static_cast<std::uint32_t>(idx), letter[0]);
        }
        t.coef = to_real(coef, "observe_mean coefficient");
        out.push_back(std::move(t));
    }
    return out;
}

namespace {

// The amplitudes of the last run as a list of complex, read in place from the machine.
py::list state_list(Engine& e) {
    py::list out;
    // The amplitudes are used inside this callback alone, so the whole list is built here and no
    // pointer into the machine's state is kept. The callback is also the first place where n, and
    // with it the size to check, is known.
    e.visit_state([&](const lattira::cplx* a, std::size_t n) {
        require_result(n, kListSlot + kComplexObject, "read_state");
        py::list l = py::reinterpret_steal<py::list>(checked(PyList_New(static_cast<Py_ssize_t>(n))).release());
        for (std::size_t i = 0; i < n; ++i)
            PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i),
                            checked(PyComplex_FromDoubles(a[i].real(), a[i].imag())).release().ptr());
        // Assigned once the list is complete, so an exception in the loop leaves out untouched.
        out = std::move(l);
    });
    return out;
}

py::list qubit_list(const std::vector<QubitRef>& qs) {
    py::list l(qs.size());
    for (std::size_t i = 0; i < qs.size(); ++i) l[i] = py::cast(qs[i]);
    return l;
}

// Returns the values in one flat vector and reports the original dimensions through ndim and
// shape. For [[1, 2], [3, 4]] it returns 1, 2, 3, 4 with ndim 2 and shape {2, 2}, which lets the
// caller check the form without the array.
std::vector<double> real_vector(py::handle h, const char* what, int& ndim, std::vector<py::ssize_t>& shape) {
    py::module_ np = py::module_::import("numpy");
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr())) throw TypeError(std::string(what) + " must hold real numbers");
    py::array arr = np.attr("asarray")(h);
    const char kind = arr.dtype().kind();
    // Complex input gets a message of its own, so this test must come before the general one,
    // which would refuse it too.
    if (kind == 'c') throw TypeError(std::string(what) + ": complex entries are not supported");
    // The NumPy kind codes accepted are b for bool, i and u for signed and unsigned integers and f
    // for floats. Strings, dates and object arrays fail here, before the conversion to double.
    if (std::string("biuf").find(kind) == std::string::npos) throw TypeError(std::string(what) + " must hold real numbers");
    ndim = static_cast<int>(arr.ndim());
    shape.assign(arr.shape(), arr.shape() + arr.ndim());
    const auto flat = bindings_common::c_array<double>(arr);  // row-major: flat already
    // Copies the values, so the result does not depend on the NumPy array, which may be a
    // temporary.
    return {flat.data(), flat.data() + flat.size()};
}

std::int64_t to_limit(py::handle h) {
    if (PyLong_Check(h.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        // PyLong_AsLongLongAndOverflow also returns -1 for an int that does not fit, so the
        // overflow flag is what tells a true -1 (no limit) from a huge number. Everything but a
        // true -1 goes through to_count.
        if (!overflow && v == -1) return -1;
    }
    return to_count(h, "limit");
}

// Run and read methods shared by CpuEngine and NoiseEngine.
template <class Cls>
void def_runs(Cls& cls, bool density) {
    using T = typename Cls::type;
    // density is captured by value because the lambdas stay in the Python class long after
    // def_runs has returned. It must match the machine type: with_program uses it to decide
    // whether a program runs in place.
    cls.def("run_once", [density](T& e, py::handle prog) {
        const auto writes = with_program(prog, density, [&](const OpsView& v) { return e.run_once(v); });
        py::dict d;
        // The keys are built from the bit address, so a write to address 3 appears as "c3".
        for (const auto& [addr, val] : writes) d[py::str("c" + std::to_string(addr))] = py::int_(val);
        return d;
    }, py::arg("prog"), density ? doc::kNoiseRunOnce : doc::kRunOnce);
    cls.def("probs_as_list", [density](T& e, py::handle prog, py::handle qs, py::handle limit) {
        const auto q = to_qubits(qs, "probs_as_list");
        const std::int64_t lim = to_limit(limit);
        // Refuses an oversized result before the run. Ten qubits without a limit need 1024 * (8 +
        // 24) = 32768 bytes. float_list checks again afterwards with the true length.
        require_result_of(q.size(), lim, kListSlot + kFloatObject, "probs_as_list");
        return float_list(with_program(prog, density, [&](const OpsView& v) { return e.probs(v, q, lim); }),
                          "probs_as_list");
    }, py::arg("prog"), py::arg("qubits"), py::arg("limit") = -1, density ? doc::kNoiseProbsAsList : doc::kProbsAsList);
    cls.def("probs_as_dict", [density](T& e, py::handle prog, py::handle qs, py::handle limit) {
        const auto q = to_qubits(qs, "probs_as_dict");
        const std::int64_t lim = to_limit(limit);
        // The keys count here as well, so a dict costs far more than a list: for three qubits an
        // entry takes 64 + 24 + 48 = 136 bytes, or 1088 for all eight.
        require_result_of(q.size(), lim, str_object(static_cast<int>(q.size())) + kFloatObject + dict_entry(),
                          "probs_as_dict");
        const auto p = with_program(prog, density, [&](const OpsView& v) { return e.probs(v, q, lim); });
        return prob_dict(p, static_cast<int>(q.size()), "probs_as_dict");
    }, py::arg("prog"), py::arg("qubits"), py::arg("limit") = -1, density ? doc::kNoiseProbsAsDict : doc::kProbsAsDict);
    cls.def("sample_counts", [density](T& e, py::handle prog, py::handle cbits, py::handle shots) {
        const auto c = to_cbits(cbits, "sample_counts");
        const auto n = to_count(shots, "shots");
        const auto counts = with_program(prog, density, [&](const OpsView& v) { return e.sample_counts(v, c, n); });
        return count_dict(counts, static_cast<int>(c.size()));
    }, py::arg("prog"), py::arg("cbits"), py::arg("shots"), density ? doc::kNoiseSampleCounts : doc::kSampleCounts);
    cls.def("observe_mean", [density](T& e, py::handle prog, py::handle hamiltonian, py::handle qubits) {
        // Terms and qubits become plain C++ values before the run, so the lambda below can use
        // them without the interpreter lock.
        const auto terms = to_terms(hamiltonian);
        const auto q = to_qubits(qubits, "observe_mean");
        return with_program(prog, density, [&](const OpsView& v) { return e.observe_mean(v, terms, q); });
    }, py::arg("prog"), py::arg("hamiltonian"), py::arg("qubits"), density ? doc::kNoiseObserveMean : doc::kObserveMean);
    cls.def("read_probs_dict", [](T& e, py::handle qs) {
        // There is no program to copy here, so this method bypasses with_program and keeps the
        // interpreter lock while it reads from the machine.
        const auto q = to_qubits(qs, "read_probs_dict");
        return prob_dict(e.read_probs(q), static_cast<int>(q.size()), "read_probs_dict");
    }, py::arg("qubits"), density ? doc::kNoiseReadProbsDict : doc::kReadProbsDict);
}

// Accepts an enum member or a name. The member is tried first with conversion off, so a str falls
// through to the name lookup and anything else raises TypeError.
lattira::NoiseKind to_noise_kind(py::handle h) {
    py::detail::make_caster<NoiseKind> c;
    if (c.load(h, false)) return py::detail::cast_op<NoiseKind>(c);
    if (!PyUnicode_Check(h.ptr())) throw TypeError("noise kind must be a NoiseKind member or its name");
    NoiseKind k;
    if (!lattira::parse_noise_kind(h.cast<std::string>(), k))
        throw std::invalid_argument("unknown noise kind " + py::repr(h).cast<std::string>() + "; the names are " +
                                    lattira::noise_kind_names() + ", in lower or upper case");
    return k;
}

}  // namespace

void bind_engines(py::module_& m) {
    // Registered before open_engine is defined below, because pybind11 converts a default argument
    // to a Python object at definition time, and PyEngineKind::CPU has no Python type until then.
    py::enum_<PyEngineKind>(m, "EngineKind", doc::kEngineKind).value("CPU", PyEngineKind::CPU).value("NOISE", PyEngineKind::NOISE);
    py::enum_<NoiseKind>(m, "NoiseKind", doc::kNoiseKind)
        .value("BIT_FLIP", NoiseKind::BitFlip)
        .value("PHASE_FLIP", NoiseKind::PhaseFlip)
        .value("BIT_PHASE_FLIP", NoiseKind::BitPhaseFlip)
        .value("DEPOLARIZING", NoiseKind::Depolarizing)
        .value("AMPLITUDE_DAMPING", NoiseKind::AmplitudeDamping)
        .value("PHASE_DAMPING", NoiseKind::PhaseDamping);
    // help() skips the computed __doc__ of a pybind11 enum; a plain str in the type's dict shows
    for (const auto& [name, text] : {std::pair{"EngineKind", doc::kEngineKind}, std::pair{"NoiseKind", doc::kNoiseKind}})
        if (PyType_Type.tp_setattro(m.attr(name).ptr(), py::str("__doc__").ptr(), py::str(text).ptr()) != 0)
            throw py::error_already_set();

    // The base class must be registered before the three machine classes that name it as their
    // base. All of them use shared_ptr as holder, which lets close_engine and HhlSolver accept any
    // machine as shared_ptr<Engine>. Engine has no init, so Python cannot create one directly.
    py::class_<Engine, std::shared_ptr<Engine>>(m, "Engine", doc::kEngine)
        .def("release_engine", &Engine::release, doc::kRelease)
        .def("set_limits", [](Engine& e, py::handle q, py::handle c) {
            e.set_limits(to_count(q, "max_qubits"), to_count(c, "max_cbits"));
        }, py::arg("max_qubits"), py::arg("max_cbits"), doc::kSetLimits)
        .def("take_qubits", [](Engine& e, py::handle n) { return qubit_list(e.take_qubits(to_count(n, "take_qubits count"))); },
             py::arg("n"), doc::kTakeQubits)
        .def("take_qubit", [](Engine& e) { return e.take_qubits(1)[0]; }, doc::kTakeQubit)
        .def("take_cbits", [](Engine& e, py::handle n) {
            const auto bits = e.take_cbits(to_count(n, "take_cbits count"));
            py::list l(bits.size());
            for (std::size_t i = 0; i < bits.size(); ++i) l[i] = py::cast(bits[i]);
            return l;
        }, py::arg("n"), doc::kTakeCBits)
        .def("drop_cbits", [](Engine& e, py::handle bits) { e.drop_cbits(to_cbits(bits, "drop_cbits")); }, py::arg("cbits"),
             doc::kDropCBits);

    py::class_<CpuEngine, Engine, std::shared_ptr<CpuEngine>> cpu(m, "CpuEngine", doc::kCpuEngine);
    cpu.def(py::init<>(), doc::kCpuInit)
        .def("boot_engine", &Engine::boot, doc::kBoot)
        .def("bootEngine", &Engine::boot, doc::kBoot)
        .def("read_state", [](CpuEngine& e) { return state_list(e); }, doc::kReadState)
        .def("__repr__", [](const CpuEngine& e) { return "CpuEngine()"; });
    def_runs(cpu, false);

    py::class_<NoiseEngine, Engine, std::shared_ptr<NoiseEngine>> noise(m, "NoiseEngine", doc::kNoiseEngine);
    noise.def(py::init<>(), doc::kNoiseInit)
        .def("boot_engine", &Engine::boot, doc::kNoiseBoot)
        .def("bootEngine", &Engine::boot, doc::kNoiseBoot)
        .def("read_density_matrix", [](NoiseEngine& e) {
            // read_density_matrix sets k, and the matrix side is 2^k: k = 2 gives a 4 by 4 array.
            // The copy below is flat into a row-major array, so the data must come row by row with
            // no more than d * d entries.
            int k = 0;
            const auto data = e.read_density_matrix(k);
            const py::ssize_t d = py::ssize_t{1} << k;
            py::array_t<std::complex<double>> a({d, d});
            std::copy(data.begin(), data.end(), a.mutable_data());
            return a;
        }, doc::kReadDensityMatrix)
        .def("set_noise_model", [](NoiseEngine& e, py::handle kind, py::handle gates, py::handle prob, py::handle qubits) {
            // The rule is completed and checked before add_noise_rule is called, so a bad kind,
            // gate, probability or qubit raises with the machine's noise model unchanged.
            lattira::NoiseRule r;
            r.kind = to_noise_kind(kind);
            if (PyUnicode_Check(gates.ptr()) || !PySequence_Check(gates.ptr()))
                throw TypeError("gates must be a sequence of gate names");
            for (py::handle g : py::reinterpret_borrow<py::sequence>(gates)) {
                if (!PyUnicode_Check(g.ptr())) throw TypeError("a gate name must be a str");
                lattira::GateKind k;
                if (!lattira::parse_gate_name(g.cast<std::string>(), k)) throw std::invalid_argument("unknown gate name");
                r.gates.push_back(k);
            }
            r.prob = to_real(prob, "noise probability");
            // None leaves the rule's default for all_qubits in place. An empty sequence is not
            // None: it gives a rule with all_qubits false and no qubits listed.
            if (!qubits.is_none()) {
                r.all_qubits = false;
                r.qubits = to_qubits(qubits, "set_noise_model");
            }
            e.add_noise_rule(r);
        }, py::arg("kind"), py::arg("gates"), py::arg("prob"), py::arg("qubits") = py::none(), doc::kSetNoiseModel)
        .def("clear_noise_model", &Engine::clear_noise_model, doc::kClearNoiseModel)
        .def("noise_model", [](const NoiseEngine& e) {
            py::list out;
            for (const auto& r : e.noise_model()) {
                py::list names;
                for (const auto g : r.gates) names.append(py::str(lattira::gate_name(g)));
                // None stands for a rule on all qubits, mirroring the argument of set_noise_model.
                // A restricted rule shows a tuple of plain int addresses instead, not qubit
                // objects.
                py::object qs = py::none();
                if (!r.all_qubits) {
                    py::list a;
                    for (const auto& q : r.qubits) a.append(py::int_(q.addr));
                    qs = py::tuple(a);
                }
                out.append(py::make_tuple(py::str(lattira::noise_kind_name(r.kind)), py::tuple(names), py::float_(r.prob), qs));
            }
            return out;
        }, doc::kNoiseModel)
        .def("__repr__", [](const NoiseEngine&) { return "NoiseEngine()"; });
    def_runs(noise, true);

    // This class does not go through def_runs, so it has none of the run and read methods of the
    // other two machines, just the shared Engine methods and those defined here.
    py::class_<Nimbrex, Engine, std::shared_ptr<Nimbrex>>(m, "Nimbrex", doc::kNimbrex)
        .def(py::init<>(), doc::kNimbrexInit)
        // Arguments are taken raw so that no conversion error can echo the token.
        .def("boot_engine", [](Nimbrex& e, py::args args, py::kwargs kw) {
            // The handles own nothing. None and True are singletons, and the passed values are
            // kept alive by args and kw until the call ends. A missing token stays None and then
            // fails the str check below.
            py::handle token = py::none();
            py::handle remote = py::bool_(true);
            std::size_t given = args.size();
            if (given > 2) throw TypeError("boot_engine takes at most two arguments (token, remote)");
            if (given >= 1) token = args[0];
            if (given >= 2) remote = args[1];
            if (kw) {
                for (auto item : kw) {
                    const std::string name = py::str(item.first);
                    // The count of positional arguments detects repeats: with one positional
                    // argument given, a keyword token no longer matches this branch and ends in
                    // the TypeError, as an unknown name does.
                    if (name == "token" && given < 1) token = item.second;
                    else if (name == "remote" && given < 2) remote = item.second;
                    else throw TypeError("boot_engine got an unexpected or repeated keyword argument");
                }
            }
            if (!PyBool_Check(remote.ptr())) throw TypeError("boot_engine: remote must be a bool");
            if (!PyUnicode_Check(token.ptr()))
                throw std::invalid_argument("Nimbrex: the token is malformed (it must be a non-empty string without whitespace)");
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(token.ptr(), &size);
            if (!utf8) {
                // A str with a lone surrogate cannot be encoded as UTF-8. The pending Python error
                // would carry the str itself, so it is dropped and replaced by a message without
                // the token.
                PyErr_Clear();
                throw std::invalid_argument("Nimbrex: the token is malformed (it must be a non-empty string without whitespace)");
            }
            std::string t(utf8, static_cast<std::size_t>(size));
            e.boot_remote(t);
            std::fill(t.begin(), t.end(), '\0');
        }, doc::kNimbrexBoot)
        .def_property_readonly("backend", [](const Nimbrex&) { return "local"; }, doc::kNimbrexBackend)
        .def("cloud_sample_counts", [](Nimbrex& e, py::handle prog, py::handle shots) {
            const auto n = to_count(shots, "shots");
            // Filled in by the run, since the caller names no bits here. It is read after
            // with_program has returned and sets the width of the keys.
            int nbits = 0;
            const auto counts = with_program(prog, false, [&](const OpsView& v) { return e.cloud_sample_counts(v, n, nbits); });
            return count_dict(counts, nbits);
        }, py::arg("prog"), py::arg("shots"), doc::kCloudSampleCounts)
        .def("cloud_probs", [](Nimbrex& e, py::handle prog, py::handle indices) {
            if (PyUnicode_Check(indices.ptr()) || !PySequence_Check(indices.ptr()))
                throw TypeError("cloud_probs: indices must be a sequence of int");
            std::vector<std::int64_t> idx;
            for (py::handle h : py::reinterpret_borrow<py::sequence>(indices)) {
                // Besides int this admits objects with __index__, such as NumPy integers, while
                // floats are kept out.
                if (!PyLong_Check(h.ptr()) && !(PyIndex_Check(h.ptr()) && !PyFloat_Check(h.ptr())))
                    throw TypeError("cloud_probs: indices must be int");
                const auto v = py::reinterpret_borrow<py::int_>(h);
                long long x = 0;
                try {
                    x = v.cast<long long>();
                } catch (const py::cast_error&) {
                    // An int such as 2**70 does not fit in long long and makes the cast throw.
                    // Rethrowing it as invalid_argument gives Python a ValueError, where
                    // cast_error would surface as a RuntimeError.
                    throw std::invalid_argument("cloud_probs: index out of range");
                }
                idx.push_back(x);
            }
            const auto p = with_program(prog, false, [&](const OpsView& v) { return e.cloud_probs(v, idx); });
            return prob_dict(p, static_cast<int>(idx.size()), "cloud_probs");
        }, py::arg("prog"), py::arg("indices"), doc::kCloudProbs)
        .def("__repr__", [](const Nimbrex&) { return "Nimbrex(backend='local')"; });

    m.def("open_engine", [](PyEngineKind kind) -> std::shared_ptr<Engine> {
        std::shared_ptr<Engine> e;
        if (kind == PyEngineKind::CPU) e = std::make_shared<CpuEngine>();
        else e = std::make_shared<NoiseEngine>();
        // The machine is booted before Python gets it, unlike one made through the class
        // constructor, which needs a separate boot_engine call.
        e->boot();
        return e;
    }, py::arg("kind") = PyEngineKind::CPU, doc::kOpenEngine);
    m.def("close_engine", [](py::handle machine) {
        py::detail::make_caster<std::shared_ptr<Engine>> c;
        // With conversion off pybind11 refuses None too, so the pointer used below is not null.
        if (!c.load(machine, false)) throw TypeError("close_engine takes a machine");
        py::detail::cast_op<std::shared_ptr<Engine>>(c)->release();
    }, py::arg("machine"), doc::kCloseEngine);

    m.def("sample_counts", [](py::handle prog, py::handle cbits, py::handle shots) {
        const auto c = to_cbits(cbits, "sample_counts");
        const auto n = to_count(shots, "shots");
        // This view serves to find the machine; with_program takes its own view for the run.
        const OpsView view = to_view(prog);
        // Zero means that no machine has been found yet. With no classical bits given, the first
        // operation that has targets names the machine, and a program without such an operation is
        // refused.
        std::uint64_t owner = 0;
        if (c.empty()) {
            for (const auto& op : *view.ops)
                if (!op.targets().empty()) {
                    owner = op.targets()[0].machine;
                    break;
                }
            if (!owner) throw std::invalid_argument("sample_counts: no bits and no qubits name a machine");
        } else {
            owner = c[0].machine;
            // One run happens on one machine, so bits of mixed origin are refused rather than
            // sampled on the machine of the first bit.
            for (const auto& b : c)
                if (b.machine != owner) throw std::invalid_argument("sample_counts: the bits belong to different machines");
        }
        const auto machine = lattira::find_engine(owner);
        if (!machine) throw std::runtime_error("sample_counts: the machine of these bits no longer exists");
        if (machine->kind() == EngineKind::Remote) throw TypeError("sample_counts does not run on a Nimbrex machine");
        // Derived from the machine at run time, matching the fixed value that def_runs receives
        // for each class.
        const bool density = machine->kind() == EngineKind::Noise;
        const auto counts = with_program(prog, density, [&](const OpsView& v) { return machine->sample_counts(v, c, n); });
        return count_dict(counts, static_cast<int>(c.size()));
    }, py::arg("prog"), py::arg("cbits"), py::arg("shots"), doc::kModuleSampleCounts);

    // The simulator's memory check for Python code about to build something large: MemoryError naming `what`.
    m.def("_require_memory", [](py::handle bytes, const std::string& what) {
        lattira::require_memory(static_cast<std::uint64_t>(to_count(bytes, "bytes")), what);
    }, py::arg("bytes"), py::arg("what"));

    m.def("set_seed", [](py::handle n) {
        if (n.is_none()) return lattira::seed_from_os();
        if (!PyLong_Check(n.ptr())) throw TypeError("set_seed takes an int or None");
        const unsigned long long v = PyLong_AsUnsignedLongLong(n.ptr());
        // The largest valid seed, 2^64 - 1, has the same value as the error return, so
        // PyErr_Occurred must decide. A negative or larger int sets an error, which is cleared so
        // that the ValueError below replaces it.
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            throw std::invalid_argument("set_seed: the seed must satisfy 0 <= n < 2**64");
        }
        lattira::set_seed(v);
    }, py::arg("n") = py::none(), doc::kSetSeed);

    py::class_<HhlSolver, std::shared_ptr<HhlSolver>>(m, "HhlSolver", doc::kHhlSolver)
        .def(py::init([](py::handle machine) {
            py::detail::make_caster<std::shared_ptr<Engine>> c;
            if (!c.load(machine, false)) throw TypeError("HhlSolver needs a CpuEngine or a NoiseEngine");
            return std::make_shared<HhlSolver>(py::detail::cast_op<std::shared_ptr<Engine>>(c));
        }), py::arg("machine"), doc::kHhlInit)
        .def("build_solver_circuit", [](HhlSolver& s, py::handle a, py::handle b, py::handle precision) {
            // Both are set by real_vector along with the shapes, and the checks below rely on them
            // because av and bv are already flat.
            int nda = 0, ndb = 0;
            std::vector<py::ssize_t> sa, sb;
            const auto av = real_vector(a, "HHL matrix", nda, sa);
            const auto bv = real_vector(b, "HHL right-hand side", ndb, sb);
            if (ndb != 1) throw std::invalid_argument("HHL: b must be one-dimensional");
            // Testing nda first guards sa[1], which exists for two or more dimensions.
            // Three-dimensional input passes this line and is refused by the next.
            if (nda == 2 && sa[0] != sa[1]) throw std::invalid_argument("HHL: the matrix must be square");
            // A flat matrix is allowed: [1, 0, 0, 1] and [[1, 0], [0, 1]] hand the same four
            // values to build. The length of a flat one is not compared with b at this point.
            if (nda != 1 && nda != 2) throw std::invalid_argument("HHL: the matrix must be flat or two-dimensional");
            const auto p = to_count(precision, "precision");
            return s.build(av, bv, p);
        }, py::arg("a"), py::arg("b"), py::arg("precision") = 0, doc::kHhlBuild)
        .def("solution_qubits", [](const HhlSolver& s) { return qubit_list(s.solution_qubits()); }, doc::kHhlSolution)
        .def("ancilla_qubit", &HhlSolver::ancilla_qubit, doc::kHhlAncilla);
}

}  // namespace pylattira
