#pragma once
// The lock that serialises the calls on one machine, and how a caller waits for a machine another thread is
// using. By default a caller blocks; the embedding program installs a wait that lets its other threads run
// meanwhile (and may give up, e.g. on Ctrl-C).
//
// The lock knows the thread that holds it. A call from that thread while it holds the lock (a signal handler
// or an interrupt check that runs inside the thread's own call on the machine) would wait for itself for
// ever; it raises std::runtime_error at once instead.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace lattira {

// A machine's mutex and the thread that holds it.
class MachineMutex {
public:
    using Thread = std::uintptr_t;  // pthread_self() of a thread, 0 for none

    // pthread_self(); on x86-64 with glibc that is the thread pointer, read without a call.
    static Thread this_thread() noexcept {
#if defined(__x86_64__) && defined(__GLIBC__)
        return reinterpret_cast<Thread>(__builtin_thread_pointer());
#else
        return static_cast<Thread>(pthread_self());
#endif
    }

    // For a child made by fork() while any thread held the lock: a new, free mutex with no owner (the
    // child's thread is no owner, even the one that forked while it held the lock).
    void reset_in_child() noexcept {
        new (&mu_) std::timed_mutex();
        owner_.store(0, std::memory_order_relaxed);
    }

    // True when a thread holds the lock or is taking or leaving it.
    bool busy() noexcept {
        if (owner_.load(std::memory_order_relaxed) != 0 || !mu_.try_lock()) return true;
        mu_.unlock();
        return false;
    }

private:
    friend class MachineLock;

    std::timed_mutex mu_;
    // Written only by the holder: its id right after it locks, 0 right before it unlocks. A thread reads
    // its own id here only while it holds the lock.
    std::atomic<Thread> owner_{0};
};

// Returns with `mu` locked. With `interruptible` it may throw instead, without the lock.
using MachineWait = void (*)(std::timed_mutex& mu, bool interruptible);
void set_machine_wait(MachineWait wait) noexcept;

// Holds a machine's lock for a scope: at once when it is free, otherwise through the installed wait. On the
// thread that already holds it, raises std::runtime_error naming `what` (the call) without waiting.
// `interruptible` false: the installed wait may not give up.
class MachineLock {
public:
    MachineLock(MachineMutex& m, const char* what) : MachineLock(m, true, what) {}
    MachineLock(MachineMutex& m, bool interruptible, const char* what)
        : m_(m), self_(MachineMutex::this_thread()) {
        if (m.owner_.load(std::memory_order_relaxed) == self_) reentered(what);
        if (!m.mu_.try_lock()) wait(m.mu_, interruptible);
        m.owner_.store(self_, std::memory_order_relaxed);
    }
    // A child made by fork() while this lock was held has a new mutex (MachineMutex::reset_in_child) that
    // this lock does not hold: it leaves that alone.
    ~MachineLock() {
        if (m_.owner_.load(std::memory_order_relaxed) != self_) return;
        m_.owner_.store(0, std::memory_order_relaxed);
        m_.mu_.unlock();
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    [[noreturn]] static void reentered(const char* what);
    static void wait(std::timed_mutex& mu, bool interruptible);

    MachineMutex& m_;
    const MachineMutex::Thread self_;
};

}  // namespace lattira
