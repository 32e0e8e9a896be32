#include "lattira/machine_lock.hpp"

#include <new>
#include <stdexcept>
#include <string>

namespace lattira {

namespace {
std::atomic<MachineWait> g_wait{nullptr};
}  // namespace

void set_machine_wait(MachineWait wait) noexcept { g_wait.store(wait); }

// ---------------------------------------------------------------- the lock

void MachineMutex::reset_in_child() noexcept {
    new (&queue_) Queue();  // the parent's may be locked by a thread the child does not have; it leaks
    state_.store(kFree, std::memory_order_relaxed);
    owner_.store(0, std::memory_order_relaxed);
    ++epoch_;
}

void MachineMutex::hand_on() noexcept {
    const std::lock_guard<std::mutex> guard(queue_.mu);
    hand_on_locked();
}

void MachineMutex::hand_on_locked() noexcept {
    Node* const first = queue_.head;
    if (!first) {  // the callers that queued have left
        state_.store(kFree, std::memory_order_release);
        return;
    }
    queue_.head = first->next;
    if (!queue_.head) {
        queue_.tail = nullptr;
        state_.store(kHeld, std::memory_order_relaxed);
    }
    first->granted = true;
    queue_.granted = first;
    first->turn.notify_one();  // under the queue's mutex: the node lives until its waiter sees `granted`
}

MachineMutex::Node* MachineMutex::place_of(Thread t) const noexcept {
    if (queue_.granted && queue_.granted->thread == t) return queue_.granted;
    for (Node* n = queue_.head; n; n = n->next)
        if (n->thread == t) return n;
    return nullptr;
}

// ---------------------------------------------------------------- a place in the queue

MachineMutex::Waiter::Waiter(MachineMutex& m) noexcept : m_(m) {
    const std::lock_guard<std::mutex> guard(m_.queue_.mu);
    join_locked();
}

void MachineMutex::Waiter::join_locked() noexcept {
    epoch_ = m_.epoch_;
    node_.thread = MachineMutex::this_thread();
    node_.next = nullptr;
    node_.granted = false;
    if (Node* const outer = m_.place_of(node_.thread)) {
        place_ = outer;
        return;
    }
    place_ = &node_;
    for (std::uint32_t s = m_.state_.load(std::memory_order_relaxed);;) {
        if (s == kFree) {
            if (m_.state_.compare_exchange_weak(s, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
                node_.granted = true;
                m_.queue_.granted = &node_;
                return;
            }
        } else if (s == kHeld) {
            if (m_.state_.compare_exchange_weak(s, kQueued, std::memory_order_relaxed)) break;
        } else {
            break;
        }
    }
    if (m_.queue_.tail) m_.queue_.tail->next = &node_;
    else m_.queue_.head = &node_;
    m_.queue_.tail = &node_;
}

void MachineMutex::Waiter::wait() noexcept {
    std::unique_lock<std::mutex> guard(m_.queue_.mu);
    if (epoch_ != m_.epoch_) join_locked();
    place_->turn.wait(guard, [this] { return place_->granted; });
}

bool MachineMutex::Waiter::wait_for(std::chrono::nanoseconds slice) noexcept {
    std::unique_lock<std::mutex> guard(m_.queue_.mu);
    // In a child of fork(): the lock was made anew, and its queue knows nothing of this waiter.
    if (epoch_ != m_.epoch_) join_locked();
    return place_->turn.wait_for(guard, slice, [this] { return place_->granted; });
}

bool MachineMutex::Waiter::claim() noexcept {
    const std::lock_guard<std::mutex> guard(m_.queue_.mu);
    done_ = true;
    if (place_ != &node_) return true;
    m_.queue_.granted = nullptr;
    return false;
}

void MachineMutex::Waiter::leave() noexcept {
    if (done_) return;
    done_ = true;
    const std::lock_guard<std::mutex> guard(m_.queue_.mu);
    if (epoch_ != m_.epoch_ || place_ != &node_) return;  // nothing of it in this queue, or the outer wait's place
    if (node_.granted) {
        m_.queue_.granted = nullptr;
        m_.hand_on_locked();
        return;
    }
    Node** link = &m_.queue_.head;
    Node* before = nullptr;
    while (*link != &node_) {
        before = *link;
        link = &before->next;
    }
    *link = node_.next;
    if (m_.queue_.tail == &node_) m_.queue_.tail = before;
    if (!m_.queue_.head) m_.state_.store(kHeld, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- scoped holds

void MachineLock::reentered(const char* what) {
    throw std::runtime_error(std::string(what) +
                             ": this thread is already running a call on this machine (a signal handler cannot use "
                             "the machine it interrupted)");
}

bool MachineLock::wait(MachineMutex& m, bool interruptible) {
    MachineMutex::Waiter w(m);
    if (const MachineWait installed = g_wait.load()) installed(w, interruptible);
    else w.wait();
    return w.claim();
}

}  // namespace lattira
