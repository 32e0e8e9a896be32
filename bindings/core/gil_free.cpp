// The tensors that calls running without the interpreter lock use (see InUse in bind.h).
#include <pthread.h>

#include <chrono>
#include <thread>
#include <unordered_map>

#include "bind.h"

namespace tarvel_bind {

namespace {

// Read and changed only under the interpreter lock. A tensor may be in several calls at once (read by two
// threads), hence the counts.
struct Registry {
    std::unordered_map<const Tensor*, std::size_t> used;     // by calls running without the lock
    std::unordered_map<const Tensor*, std::size_t> waiting;  // by layout changes waiting for those calls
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

void add(std::unordered_map<const Tensor*, std::size_t>& map, const Tensor* t) {
    if (t) ++map[t];
}

void remove(std::unordered_map<const Tensor*, std::size_t>& map, const Tensor* t) noexcept {
    if (!t) return;
    const auto it = map.find(t);
    if (it != map.end() && --it->second == 0) map.erase(it);
}

// Returns once done() holds under the lock, which is given up between the looks. Such waits are rare (a
// program that changes a tensor's layout while another thread computes with it) and short: polling needs no
// lock that a fork could leave held.
template <class Done>
void wait_until(Done&& done) {
    while (!done()) bindings_common::without_gil([] { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
}

}  // namespace

InUse::InUse(std::initializer_list<const Tensor*> tensors) : InUse(std::vector<const Tensor*>(tensors)) {}

InUse::InUse(const std::vector<const Tensor*>& tensors) : tensors_(tensors) {
    Registry& r = registry();
    // A layout change that waits goes first, or a stream of calls could hold it off for ever.
    if (!r.waiting.empty())
        wait_until([&] {
            for (const Tensor* t : tensors_)
                if (t && r.waiting.count(t)) return false;
            return true;
        });
    std::size_t added = 0;
    try {
        for (; added < tensors_.size(); ++added) add(r.used, tensors_[added]);
    } catch (...) {  // no room for an entry: the ones made go again
        for (std::size_t i = 0; i < added; ++i) remove(r.used, tensors_[i]);
        throw;
    }
}

InUse::~InUse() {
    for (const Tensor* t : tensors_) remove(registry().used, t);
}

void wait_layout_free(std::initializer_list<const Tensor*> tensors) {
    Registry& r = registry();
    const auto free = [&] {
        for (const Tensor* t : tensors)
            if (r.used.count(t)) return false;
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
