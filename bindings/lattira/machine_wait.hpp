#pragma once
// Waiting for a machine that another thread is using, without the interpreter lock.
namespace pylattira {

// Installs the wait: the other Python threads run meanwhile, and the main thread stops waiting when a signal
// handler raises (Ctrl-C).
void install_machine_wait();

// True on the thread that runs Python's signal handlers: the main thread, also in a child made by fork().
// Callable without the interpreter lock.
bool on_signal_thread() noexcept;

}  // namespace pylattira
