#pragma once
// Threads that the interpreter ends while it shuts down.
//
// While the interpreter shuts down, CPython (before 3.14) ends any thread other than the finalising one that
// takes the interpreter lock back, right there, with pthread_exit: a daemon thread inside Python code that a
// binding called (a __float__, __index__ or __iter__ written in Python gives the lock up now and then), or
// taking the lock back after C++ work without it. The forced unwind (abi::__forced_unwind) then runs the
// cleanups of every C++ frame up to the thread's start without the interpreter lock: Py_DECREFs that free
// objects while the finalising thread collects garbage (a segfault at exit), std::terminate at the first
// frame that may not throw, an abort at a `catch (...)` that ends without rethrowing it. A binding frame that
// sees that unwind stops the thread for good where it stands instead, as CPython 3.14 does itself: the
// process is about to exit, and nothing above that frame runs again.
#include <exception>

#include <unistd.h>

namespace bindings_common {

// Inside a `catch (...)`: never returns when the exception in flight is such a forced unwind (foreign to C++,
// it has no exception_ptr; it is told apart without binding a reference to it, which would be null); runs
// `before_stop` first (it must not throw), e.g. to free a lock the thread holds. Returns otherwise.
template <class BeforeStop>
void stop_if_thread_ended(BeforeStop&& before_stop) noexcept {
    if (std::current_exception()) return;
    before_stop();
    for (;;) pause();  // never leaves the handler: a forced unwind that is not rethrown aborts when it does
}

inline void stop_if_thread_ended() noexcept {
    stop_if_thread_ended([] {});
}

// f(), a call that may run Python code, with the thread stopped inside it if the interpreter ends it there:
// the caller's frames, which may own Python objects, never unwind without the interpreter lock.
template <class F>
decltype(auto) python_code(F&& f) {
    try {
        return f();
    } catch (...) {
        stop_if_thread_ended();
        throw;
    }
}

}  // namespace bindings_common
