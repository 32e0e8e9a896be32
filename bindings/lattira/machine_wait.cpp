#include "machine_wait.hpp"

#include <pybind11/pybind11.h>
#include <pthread.h>
#include <pythread.h>

#include <atomic>
#include <chrono>

#include "lattira/machine_lock.hpp"
#include "without_gil.h"

namespace pylattira {

using bindings_common::take_gil_back;
namespace py = pybind11;

namespace {

std::atomic<unsigned long> g_signal_thread{0};

// Python makes the forking thread the child's main thread.
void after_fork_in_child() { g_signal_thread.store(PyThread_get_thread_ident()); }

// How long the main thread waits between looks at pending signals.
constexpr std::chrono::milliseconds kSignalSlice{20};

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Takes the interpreter lock back after a wait. A thread that interpreter shutdown stops there (see
// without_gil.h) first gives up its place in the machine's queue, and the lock when its turn came (no
// MachineLock holds it yet): the threads that remain, the finalising one among them, can still use the machine.
void regain(PyThreadState* state, lattira::MachineMutex::Waiter& w) {
    take_gil_back(state, [&w]() noexcept { w.leave(); });
}

// Runs the pending signal handlers while `w` waits. The waiter steps away for them: a handler may take long (a
// join, a sleep, a checkpoint), and a turn that comes meanwhile goes to the callers behind it; the waiter is
// first again when the handlers return. False when its turn had come already (then nothing ran).
bool run_signal_handlers(lattira::MachineMutex::Waiter& w) {
    if (w.step_away()) return false;
    const lattira::StepAway back(w);
    check_signals();
    return true;
}

// Called only when the machine was busy; `w` holds a place in its queue. A caller holding the interpreter lock
// gives it up while it waits: holding it would stop every other Python thread, and would deadlock with a run on
// this machine that polls for Ctrl-C. The main thread wakes every slice to run the signal handlers, keeping its
// place; one that raises (Ctrl-C) ends the wait, and the waiter leaves the queue.
// (A call from the thread that holds the machine never gets here: MachineLock refuses it.)
void wait_for_machine(lattira::MachineMutex::Waiter& w, bool interruptible) {
    const bool has_gil = PyGILState_Check() != 0;
    if (!interruptible || !on_signal_thread()) {
        if (has_gil) {
            PyThreadState* const state = PyEval_SaveThread();
            w.wait();
            regain(state, w);
        } else {
            w.wait();
        }
        return;
    }
    for (;;) {
        if (has_gil) {
            PyThreadState* const state = PyEval_SaveThread();
            const bool got = w.wait_for(kSignalSlice);
            regain(state, w);
            if (got || !run_signal_handlers(w)) return;
        } else {
            if (w.wait_for(kSignalSlice)) return;
            py::gil_scoped_acquire gil;
            if (!run_signal_handlers(w)) return;
        }
    }
}

}  // namespace

bool on_signal_thread() noexcept { return PyThread_get_thread_ident() == g_signal_thread.load(std::memory_order_relaxed); }

void install_machine_wait() {
    g_signal_thread.store(py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
    pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    lattira::set_machine_wait(&wait_for_machine);
}

}  // namespace pylattira
