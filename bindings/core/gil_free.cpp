// The tensors that calls running without the interpreter lock use (see InUse in bind.h).
#include <pthread.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "bind.h"

namespace tarvel_bind {

namespace {

// A tensor and how many calls (or waits) have it; a tensor may be in several at once (read by two threads).
// Few calls run at once, so a short list searched in turn costs less than a hash map's allocations.
using Counts = std::vector<std::pair<const Tensor*, std::size_t>>;

// Read and changed only under the interpreter lock.
struct Registry {
    Counts used;     // by calls running without the lock
    Counts waiting;  // by layout changes waiting for those calls
};

Registry& registry() {
    static Registry* const made = [] {
        auto* r = new Registry();
        // A forked child has only the thread that forked: the calls and waits of the others never end there.
        pthread_atfork(nullptr, nullptr, [] {
            registry().used.clear();
            registry().waiting.clear();
        });
        return r;
    }();
    return *made;
}

bool has(const Counts& counts, const Tensor* t) noexcept {
    for (const auto& entry : counts)
        if (entry.first == t) return true;
    return false;
}

void add(Counts& counts, const Tensor* t) {
    if (!t) return;
    for (auto& entry : counts)
        if (entry.first == t) {
            ++entry.second;
            return;
        }
    counts.emplace_back(t, 1);
}

void remove(Counts& counts, const Tensor* t) noexcept {
    if (!t) return;
    for (auto& entry : counts)
        if (entry.first == t) {
            if (--entry.second == 0) {
                entry = counts.back();
                counts.pop_back();
            }
            return;
        }
}

// Returns once done() holds under the lock, which is given up between the looks. Such waits are rare (a
// program that changes a tensor's layout while another thread computes with it) and short: polling needs no
// lock that a fork could leave held.
template <class Done>
void wait_until(Done&& done) {
    while (!done()) bindings_common::without_gil([] { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
}

}  // namespace

InUse::InUse(const Tensor* const* tensors, std::size_t count) : tensors_(tensors), count_(count) {
    Registry& r = registry();
    // A layout change that waits goes first, or a stream of calls could hold it off for ever.
    if (!r.waiting.empty())
        wait_until([&] {
            for (std::size_t i = 0; i < count_; ++i)
                if (tensors_[i] && has(r.waiting, tensors_[i])) return false;
            return true;
        });
    std::size_t added = 0;
    try {
        for (; added < count_; ++added) add(r.used, tensors_[added]);
    } catch (...) {  // no room for an entry: the ones made go again
        for (std::size_t i = 0; i < added; ++i) remove(r.used, tensors_[i]);
        throw;
    }
}

InUse::~InUse() {
    Registry& r = registry();
    for (std::size_t i = 0; i < count_; ++i) remove(r.used, tensors_[i]);
}

void wait_layout_free(std::initializer_list<const Tensor*> tensors) {
    Registry& r = registry();
    const auto free = [&] {
        for (const Tensor* t : tensors)
            if (has(r.used, t)) return false;
        return true;
    };
    if (free()) return;
    struct Unmark {  // the marks made, taken away however the wait ends
        Registry& r;
        std::vector<const Tensor*> marked;
        ~Unmark() {
            for (const Tensor* t : marked) remove(r.waiting, t);
        }
    } unmark{r, {}};
    unmark.marked.reserve(tensors.size());
    for (const Tensor* t : tensors) {
        add(r.waiting, t);
        unmark.marked.push_back(t);
    }
    wait_until(free);
}

}  // namespace tarvel_bind
