#include "machine_wait.hpp"

#include <pybind11/pybind11.h>
#include <pthread.h>
#include <pythread.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "lattira/machine_lock.hpp"
#include "without_gil.hpp"

namespace pylattira {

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

// Takes the interpreter lock back after a wait that got `mu`. A thread that interpreter shutdown stops there
// (see without_gil.hpp) first unlocks `mu`, which no MachineLock holds yet: the threads that remain, the
// finalising one among them, can still use the machine.
void regain(PyThreadState* state, std::timed_mutex& mu) {
    take_gil_back(state, [&mu]() noexcept { mu.unlock(); });
}

// Called only when `mu` was busy. A caller holding the interpreter lock gives it up while it waits: holding it
// would stop every other Python thread, and would deadlock with a run on this machine that polls for Ctrl-C.
// (A call from the thread that holds `mu` never gets here: MachineLock refuses it.)
void wait_for_machine(std::timed_mutex& mu, bool interruptible) {
    const bool has_gil = PyGILState_Check() != 0;
    if (!interruptible || !on_signal_thread()) {
        if (has_gil) {
            PyThreadState* const state = PyEval_SaveThread();
            mu.lock();
            regain(state, mu);
        } else {
            mu.lock();
        }
        return;
    }
    for (;;) {
        if (has_gil) {
            PyThreadState* const state = PyEval_SaveThread();
            const bool got = mu.try_lock_for(kSignalSlice);
            if (got) {
                regain(state, mu);
                return;
            }
            take_gil_back(state);
        } else if (mu.try_lock_for(kSignalSlice)) {
            return;
        }
        if (has_gil) {
            check_signals();
        } else {
            py::gil_scoped_acquire gil;
            check_signals();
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
