#pragma once
// Direct C entry points for the per-gate calls of circuit functions (see fast_calls.cpp).
#include <pybind11/pybind11.h>

namespace pylattira {

// Replaces the gate functions and the insert/`<<` of programs and circuits, once bind_core has defined them.
void install_fast_calls(pybind11::module_& m);
// Replaces CpuEngine.probs_as_list and adds _probs_measure (see fast_runs.cpp).
void install_fast_runs(pybind11::module_& m);

}  // namespace pylattira
