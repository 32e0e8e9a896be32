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

// The first caller in the queue that may take its turn gets it; callers that stepped away keep their places.
void MachineMutex::hand_on_locked() noexcept {
    Node** link = &queue_.head;
    Node* before = nullptr;
    while (*link && !(*link)->may_take_turn()) {
        before = *link;
        link = &before->next;
    }
    Node* const next = *link;
    if (!next) {  // nobody left, or only callers that stepped away: the lock is free for a newcomer
        state_.store(queue_.head ? kParked : kFree, std::memory_order_release);
        return;
    }
    *link = next->next;
    if (queue_.tail == next) queue_.tail = before;
    state_.store(queue_.head ? kQueued : kHeld, std::memory_order_relaxed);
    next->granted = true;
    queue_.granted = next;
    next->turn.notify_one();  // under the queue's mutex: the node lives until its waiter sees `granted`
}

void MachineMutex::pass_over_if_away_locked(Node* place) noexcept {
    if (!place->granted || place->may_take_turn()) return;
    place->granted = false;
    queue_.granted = nullptr;
    place->next = queue_.head;
    queue_.head = place;
    if (!queue_.tail) queue_.tail = place;
    hand_on_locked();
}

void MachineMutex::end_shared(Node* place) noexcept {
    const std::lock_guard<std::mutex> guard(queue_.mu);
    pass_over_if_away_locked(place);
}

void MachineMutex::hand_on_if_parked_locked(const Node* place) noexcept {
    if (state_.load(std::memory_order_relaxed) == kParked && place->may_take_turn()) hand_on_locked();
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
    node_.away = node_.active = 0;
    if (Node* const outer = m_.place_of(node_.thread)) {
        place_ = outer;
        ++outer->active;  // the outer wait stepped away to run this caller; its turn may come again
        m_.hand_on_if_parked_locked(outer);
        return;
    }
    place_ = &node_;
    for (std::uint32_t s = m_.state_.load(std::memory_order_relaxed);;) {
        if (s == kFree || s == kParked) {  // free: it is this caller's, past any callers that stepped away
            if (m_.state_.compare_exchange_weak(s, s == kFree ? kHeld : kQueued, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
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
    if (place_ != &node_) {
        --place_->active;  // from here the call holds the lock; MachineLock ends the share (end_shared)
        return true;
    }
    m_.queue_.granted = nullptr;
    return false;
}

void MachineMutex::Waiter::leave() noexcept {
    if (done_) return;
    done_ = true;
    const std::lock_guard<std::mutex> guard(m_.queue_.mu);
    if (epoch_ != m_.epoch_) return;  // nothing of it in this queue
    if (place_ != &node_) {           // the outer wait's place stays; a turn it got for this caller may pass on
        --place_->active;
        m_.pass_over_if_away_locked(place_);
        return;
    }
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
    if (!m_.queue_.head)
        m_.state_.store(m_.state_.load(std::memory_order_relaxed) == kParked ? kFree : kHeld,
                        std::memory_order_release);
}

bool MachineMutex::Waiter::step_away() noexcept {
    const std::lock_guard<std::mutex> guard(m_.queue_.mu);
    if (epoch_ != m_.epoch_) join_locked();
    if (place_->granted) return true;
    ++place_->away;
    return false;
}

void MachineMutex::Waiter::come_back() noexcept {
    const std::lock_guard<std::mutex> guard(m_.queue_.mu);
    if (epoch_ != m_.epoch_) return;  // forked meanwhile: the next wait joins the child's queue
    --place_->away;
    m_.hand_on_if_parked_locked(place_);
}

// ---------------------------------------------------------------- scoped holds

void MachineLock::reentered(const char* what) {
    throw std::runtime_error(std::string(what) +
                             ": this thread is already running a call on this machine (a signal handler cannot use "
                             "the machine it interrupted)");
}

MachineMutex::Node* MachineLock::wait(MachineMutex& m, bool interruptible) {
    MachineMutex::Waiter w(m);
    if (const MachineWait installed = g_wait.load()) installed(w, interruptible);
    else w.wait();
    return w.claim() ? w.place_ : nullptr;
}

}  // namespace lattira
