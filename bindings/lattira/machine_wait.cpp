#include "machine_wait.hpp"

#include <pybind11/pybind11.h>
#include <pthread.h>
#include <pythread.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "lattira/machine_lock.hpp"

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

// Called only when `mu` was busy. A caller holding the interpreter lock gives it up while it waits: holding it
// would stop every other Python thread, and would deadlock with a run on this machine that polls for Ctrl-C.
void wait_for_machine(std::timed_mutex& mu, bool interruptible) {
    const bool has_gil = PyGILState_Check() != 0;
    if (!interruptible || !on_signal_thread()) {
        if (has_gil) {
            py::gil_scoped_release nogil;
            mu.lock();
        } else {
            mu.lock();
        }
        return;
    }
    for (;;) {
        if (has_gil) {
            py::gil_scoped_release nogil;
            if (mu.try_lock_for(kSignalSlice)) return;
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
