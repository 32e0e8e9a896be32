#pragma once
// The lock that serialises the calls on one machine, and how a caller waits for a machine another thread is
// using. Callers get a busy machine in the order they asked for it. By default a caller blocks; the embedding
// program installs a wait that lets its other threads run meanwhile (and may give up, e.g. on Ctrl-C).
//
// The lock knows the thread that holds it. A call from that thread while it holds the lock (a signal handler
// or an interrupt check that runs inside the thread's own call on the machine) would wait for itself for
// ever; it raises std::runtime_error at once instead.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lattira {

// A machine's lock, the thread that holds it and the queue of the callers that wait for it.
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

    MachineMutex() = default;
    MachineMutex(const MachineMutex&) = delete;
    MachineMutex& operator=(const MachineMutex&) = delete;

    // Takes the lock when it is free and nobody waits for it.
    bool try_lock() noexcept {
        std::uint32_t s = kFree;
        return state_.compare_exchange_strong(s, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }
    // Frees the lock, or hands it to the first caller in the queue.
    void unlock() noexcept {
        std::uint32_t s = kHeld;
        if (!state_.compare_exchange_strong(s, kFree, std::memory_order_release, std::memory_order_relaxed))
            hand_on();
    }

    // For a child made by fork() while any thread held the lock or waited for it: a new, free lock with no
    // owner and an empty queue (the child's thread is no owner, even the one that forked while it held the
    // lock, and the parent's waiting threads do not exist in the child).
    void reset_in_child() noexcept;

    // True when a thread holds the lock or is taking or leaving it. Waiters queue while it is held, or while
    // it is free with only waiters that stepped away (parked).
    bool busy() noexcept {
        if (owner_.load(std::memory_order_relaxed) != 0 || !queue_.mu.try_lock()) return true;
        const std::uint32_t s = state_.load(std::memory_order_acquire);
        queue_.mu.unlock();
        return s == kHeld || s == kQueued;
    }
    // True when the lock is free and every waiter in its queue stepped away (Waiter::step_away).
    bool parked() noexcept { return state_.load(std::memory_order_acquire) == kParked; }

    class Waiter;

private:
    friend class MachineLock;

    // kQueued: held, and callers wait in the queue. kParked: free, and every caller in the queue stepped away;
    // a newcomer takes the lock past them.
    enum : std::uint32_t { kFree, kHeld, kQueued, kParked };

    // A caller's place in the queue; its turn has come once `granted` (the lock is then held for it). A place
    // whose thread stepped away (`away`: signal handlers running inside its wait, nested) is passed over, and
    // keeps its place for when the thread comes back, unless a call of that thread waits in it again
    // (`active`: calls of its handlers on this machine, waiting in the shared place): its turn can come when
    // active >= away.
    struct Node {
        Thread thread = 0;
        Node* next = nullptr;
        bool granted = false;
        int away = 0;
        int active = 0;
        std::condition_variable turn;
        bool may_take_turn() const noexcept { return active >= away; }
    };
    struct Queue {
        std::mutex mu;  // guards the nodes, `head`, `tail` and `granted`, and the changes to kQueued
        Node* head = nullptr;
        Node* tail = nullptr;
        Node* granted = nullptr;  // handed the lock, not yet claimed by its call
    };

    void hand_on() noexcept;
    void hand_on_locked() noexcept;  // queue.mu held
    // A turn that came to `place` while its thread is away goes to the next caller; `place` goes back to the
    // front of the queue. queue.mu held.
    void pass_over_if_away_locked(Node* place) noexcept;
    // A place whose turn may come again takes the lock if it is free for callers that stepped away. queue.mu
    // held.
    void hand_on_if_parked_locked(const Node* place) noexcept;
    // The end of a call that shared `place` (its thread's outer wait): the lock stays with that wait, or passes
    // on while its thread is still away.
    void end_shared(Node* place) noexcept;
    Node* place_of(Thread t) const noexcept;  // queue.mu held

    std::atomic<std::uint32_t> state_{kFree};
    // Written only by the holder: its id right after it locks, 0 right before it unlocks. A thread reads
    // its own id here only while it holds the lock.
    std::atomic<Thread> owner_{0};
    std::uint64_t epoch_ = 0;  // counts the resets in children of fork(): a waiter of an older one has no place
    Queue queue_;
};

// A caller's place in the queue of a busy machine, from construction until it claims the lock or leaves. A
// caller that runs signal handlers while it waits steps away for them: its turn passes to the callers behind
// it meanwhile, and it is first again when it comes back. A thread already waiting for the machine (a signal
// handler that runs inside that wait calls it again) shares its place: the handler's call runs when that
// place's turn comes, and the waiting call keeps the lock after it (or, while the handler still runs, the
// lock passes on and the waiting call is first again). In a child of fork() a waiter left from the parent
// queues again on the child's new lock.
class MachineMutex::Waiter {
public:
    explicit Waiter(MachineMutex& m) noexcept;
    ~Waiter() { leave(); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Waits until the lock is held for this caller: for ever, or at most `slice`. True when it is.
    void wait() noexcept;
    bool wait_for(std::chrono::nanoseconds slice) noexcept;
    // After a wait that returned true: the call holds the lock from here on. True when it shares the place
    // of its thread's outer wait, which keeps the lock after the call.
    bool claim() noexcept;
    // Gives up the place, and passes on a turn that came meanwhile; nobody behind waits longer for it.
    void leave() noexcept;
    // Before the caller runs code that may take long (signal handlers): true when its turn has come (it claims
    // instead); otherwise the callers behind it may pass until come_back(). Pairs nest.
    bool step_away() noexcept;
    void come_back() noexcept;

private:
    friend class MachineLock;
    void join_locked() noexcept;  // queue.mu held

    MachineMutex& m_;
    std::uint64_t epoch_ = 0;
    Node node_;
    Node* place_ = nullptr;  // &node_, or the outer wait's node
    bool done_ = false;      // claimed or left
};

// Waiter::step_away() and come_back() for a scope.
class StepAway {
public:
    explicit StepAway(MachineMutex::Waiter& w) noexcept : w_(w) {}
    ~StepAway() { w_.come_back(); }
    StepAway(const StepAway&) = delete;
    StepAway& operator=(const StepAway&) = delete;

private:
    MachineMutex::Waiter& w_;
};

// How a caller waits for a busy machine: returns once `w` holds it (wait or wait_for returned true). With
// `interruptible` it may throw instead (the waiter then leaves the queue).
using MachineWait = void (*)(MachineMutex::Waiter& w, bool interruptible);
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
        if (!m.try_lock()) shared_ = wait(m, interruptible);
        m.owner_.store(self_, std::memory_order_relaxed);
    }
    // A child made by fork() while this lock was held has a new lock (MachineMutex::reset_in_child) that
    // this one does not hold: it leaves that alone. A call that shared its thread's place in the queue leaves
    // the lock to that thread's waiting call.
    ~MachineLock() {
        if (m_.owner_.load(std::memory_order_relaxed) != self_) return;
        m_.owner_.store(0, std::memory_order_relaxed);
        if (shared_) m_.end_shared(shared_);
        else m_.unlock();
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    [[noreturn]] static void reentered(const char* what);
    // -> the shared place of the thread's outer wait (Waiter::claim() true), or nullptr
    static MachineMutex::Node* wait(MachineMutex& m, bool interruptible);

    MachineMutex& m_;
    const MachineMutex::Thread self_;
    MachineMutex::Node* shared_ = nullptr;
};

}  // namespace lattira
