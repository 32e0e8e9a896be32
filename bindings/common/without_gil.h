#pragma once
// C++ work without the interpreter lock, for threads that interpreter shutdown may end (see thread_end.h): a
// thread ended as it takes the lock back stops there. py::gil_scoped_release would unwind from its noexcept
// destructor (std::terminate: a daemon thread back from a machine call at the end of a script aborted the
// process with "terminate called without an active exception").
#include <pybind11/pybind11.h>

#include "thread_end.h"

namespace bindings_common {

// Takes the interpreter lock back after PyEval_SaveThread. When the interpreter ends this thread instead, runs
// `before_stop` (which must not throw), e.g. to free a lock the thread holds, and never returns.
template <class BeforeStop>
void take_gil_back(PyThreadState* state, BeforeStop&& before_stop) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {  // only pthread_exit's forced unwind comes out of C code
        stop_if_thread_ended(before_stop);
    }
}

inline void take_gil_back(PyThreadState* state) noexcept {
    take_gil_back(state, [] {});
}

// The interpreter lock given up for a scope (py::gil_scoped_release, taken back with take_gil_back).
class GilReleased {
public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    ~GilReleased() { take_gil_back(state_); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    PyThreadState* const state_;
};

// f() run without the interpreter lock.
template <class F>
decltype(auto) without_gil(F&& f) {
    const GilReleased released;
    return f();
}

}  // namespace bindings_common
