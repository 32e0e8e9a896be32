// pylattira.pyLattira: conversion, GIL release and exception translation over the lattira library.
#include "bare_new_guard.h"
#include "convert.hpp"
#include "docstrings.hpp"
#include "fast_calls.hpp"
#include "lattira/interrupt.hpp"
#include "machine_wait.hpp"

#include <exception>

PYBIND11_MODULE(pyLattira, m) {
    namespace py = pybind11;
    m.doc() = pylattira::doc::kModule;
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const lattira::TypeError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        }
    });
    // Long runs and sampling loops poll this: Ctrl-C (or any signal handler that raises) stops them. Only the main
    // thread runs signal handlers, so other threads return at once instead of waiting for the interpreter lock.
    lattira::set_interrupt_check([] {
        if (!pylattira::on_signal_thread()) return;
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
    pylattira::install_machine_wait();
    // The C++ runtime's per-thread exception state is made on a thread's first throw, and the process aborts
    // when no memory is left for it then: made here, the main thread can report running out of memory.
    [[maybe_unused]] static volatile int made = std::uncaught_exceptions();  // volatile: the call is pure
    pylattira::bind_core(m);
    pylattira::bind_engines(m);
    pylattira::bind_batch(m);
    pylattira::install_fast_calls(m);
    pylattira::install_fast_runs(m);
    bindings_common::refuse_bare_new(m);
}
