#pragma once
// C++ work without the interpreter lock, for threads that interpreter shutdown may end.
//
// While the interpreter shuts down, CPython (before 3.14) ends any thread other than the finalising one that
// takes the interpreter lock back (PyEval_RestoreThread) right there, with pthread_exit. Its forced unwind
// (abi::__forced_unwind) would run up the thread's stack to its start: std::terminate at the first frame that
// may not throw (py::gil_scoped_release takes the lock back in its destructor, which is noexcept: a daemon
// thread back from a machine call at the end of a script aborted the process with "terminate called without
// an active exception"), an abort at a `catch (...)` that ends without rethrowing it, and cleanups all the way
// up that run without the interpreter lock (pybind11's dispatcher among them). A thread that takes the lock
// back here is stopped for good instead, where it stands, as CPython 3.14 does itself: the process is about to
// exit, and nothing above this frame runs again.
#include <pybind11/pybind11.h>
#include <unistd.h>

namespace pylattira {

// Takes the interpreter lock back after PyEval_SaveThread. When the interpreter ends this thread instead, runs
// `before_stop` (which must not throw), e.g. to free a lock the thread holds, and never returns.
template <class BeforeStop>
void take_gil_back(PyThreadState* state, BeforeStop&& before_stop) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {  // only pthread_exit's forced unwind comes out of C code; caught without binding it
        before_stop();
        for (;;) pause();  // never leaves the handler: a forced unwind that is not rethrown aborts when it does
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

}  // namespace pylattira
