// The fused recurrence: one layer and one direction of an RNN, LSTM or GRU over a whole sequence.
#include "bind_util.h"
#include "tarvel/recurrent.h"

namespace tarvel_bind {

namespace {

using tarvel::RecurrentTape;

// Binds the fused recurrent layer as a pair of calls. recurrent_forward checks its arguments, runs
// the whole sequence inside gil_free_list and returns the packed states with a tape if one was
// made. recurrent_backward takes that tape together with the same x and packed, and returns the
// gradients asked for. tensor_or_none fills the places of those not asked for with None, so the
// result tuple always has four entries.
py::object tensor_or_none(Tensor&& t, bool present) {
    return present ? py::cast(std::move(t)) : py::object(py::none());
}

}  // namespace

void bind_recurrent(TensorClass&, py::module_& ns) {
    // No constructor is bound, so a tape comes from recurrent_forward. The shared_ptr holder lets
    // the Python object share ownership of the core's tape.
    py::class_<RecurrentTape, std::shared_ptr<RecurrentTape>>(
        ns, "_RecurrentTape", "What one recurrent_forward saved for its backward (opaque).")
        .def_property_readonly("steps", [](const RecurrentTape& t) { return t.steps; })
        .def_property_readonly("reverse", [](const RecurrentTape& t) { return t.reverse; });

    ns.def(
        "recurrent_forward",
        [](py::handle kind, py::handle x, py::handle h0, py::handle c0, py::handle weights, py::handle reverse,
           py::handle keep_tape, py::handle steps) {
            const char* where = "recurrent_forward";
            if (!PyUnicode_Check(kind.ptr()))
                throw tarvel::TypeError(std::string(where) + ": kind must be str");
            const tarvel::RecurrentCell cell = tarvel::recurrent_cell_from_string(kind.cast<std::string>(), where);
            const Tensor& xt = as_tensor(x, "recurrent_forward: x");
            const Tensor& ht = as_tensor(h0, "recurrent_forward: h0");
            // None becomes a null pointer; whether the chosen kind needs a c0 is not decided here.
            const Tensor* ct = c0.is_none() ? nullptr : &as_tensor(c0, "recurrent_forward: c0");
            // Keeps out other iterables, such as a generator or a single Tensor.
            if (!PyList_Check(weights.ptr()) && !PyTuple_Check(weights.ptr()))
                throw tarvel::TypeError(std::string(where) + ": weights must be a list or tuple of Tensors");
            // ws must live until the core call is over, because uses and the core work with the
            // pointers in it.
            const TensorList ws = read_tensor_list(weights, "recurrent_forward: weights");
            const std::int64_t n = steps.is_none() ? tarvel::kAllSteps : to_int(steps, "recurrent_forward: steps");
            // kAllSteps is the marker for None. An explicit -1 equals it and would silently run
            // the whole sequence, so it is refused; other values, 0 included, go on to the core as
            // given.
            if (n == tarvel::kAllSteps && !steps.is_none())
                throw tarvel::ValueError("recurrent_forward: steps must be at least 1, got -1");
            const bool rev = to_flag(reverse), keep = to_flag(keep_tape);
            // A copy, because ws.tensors itself is passed on as the weights and must not gain x,
            // h0 or c0. With four weights and a c0, uses has seven entries.
            std::vector<const Tensor*> uses = ws.tensors;
            uses.insert(uses.end(), {&xt, &ht});
            if (ct) uses.push_back(ct);
            tarvel::RecurrentForward r = gil_free_list(
                uses, [&] { return tarvel::recurrent_forward(cell, xt, ht, ct, ws.tensors, rev, keep, n); });
            // The cast drops const to match the holder type; Python still gets only read-only
            // properties.
            py::object tape = r.tape ? py::cast(std::const_pointer_cast<RecurrentTape>(r.tape)) : py::object(py::none());
            return py::make_tuple(py::cast(std::move(r.packed)), tape);
        },
        py::arg("kind"), py::arg("x"), py::arg("h0"), py::arg("c0"), py::arg("weights"), py::arg("reverse"),
        py::arg("keep_tape"), py::arg("steps") = py::none(),
        "One layer and direction over a time-major [T, B, I] sequence; returns (packed, tape or None). packed is "
        "[T + 1, B, H] (LSTM [T + 2, B, H]): the states by time, then h_n (and c_n). steps (None: every row of x) "
        "takes the first rows of x as the sequence, so that x may be the packed result of the layer below. The "
        "tape keeps copies of the weights and states, not of x or packed: its backward is handed those, and "
        "gives dx in x's shape.");

    ns.def(
        "recurrent_backward",
        [](py::handle tape, py::handle x, py::handle packed, py::handle g, py::handle need_x, py::handle need_states,
           py::handle need_weights) {
            // Also catches the None that a forward without a tape returns.
            if (!py::isinstance<RecurrentTape>(tape))
                throw tarvel::TypeError("recurrent_backward: tape must be the tape of a recurrent_forward");
            const RecurrentTape& tp = tape.cast<const RecurrentTape&>();
            const Tensor& xt = as_tensor(x, "recurrent_backward: x");
            const Tensor& pt = as_tensor(packed, "recurrent_backward: packed");
            const Tensor& gt = as_tensor(g, "recurrent_backward: g");
            const bool nx = to_flag(need_x), ns_ = to_flag(need_states), nw = to_flag(need_weights);
            // The tape is the caller's argument, alive through the call, and never changed after its forward.
            tarvel::RecurrentGradients r =
                gil_free({&xt, &pt, &gt}, [&] { return tarvel::recurrent_backward(tp, xt, pt, gt, nx, ns_, nw); });
            // Only an LSTM has a second state, so a GRU with need_states gives dh0 but None for
            // dc0.
            const bool lstm = tp.cell == tarvel::RecurrentCell::Lstm;
            py::object dweights = py::none();
            if (nw) {
                py::list list;
                // A non-const reference, so that std::move really moves each gradient. The list
                // keeps the order of r.dweights.
                for (Tensor& w : r.dweights) list.append(py::cast(std::move(w)));
                dweights = std::move(list);
            }
            // The flags decide between tensor and None, not the contents of r.
            return py::make_tuple(tensor_or_none(std::move(r.dx), nx), tensor_or_none(std::move(r.dh0), ns_),
                                  tensor_or_none(std::move(r.dc0), ns_ && lstm), dweights);
        },
        py::arg("tape"), py::arg("x"), py::arg("packed"), py::arg("g"), py::arg("need_x"), py::arg("need_states"),
        py::arg("need_weights"),
        "Gradients of one recurrent_forward from its tape, the sequence x and the packed result it was given and "
        "made (as they were then: the tape keeps neither): (dx, dh0, dc0, [dweight, ...]), None where not asked "
        "for.");
}

}  // namespace tarvel_bind
