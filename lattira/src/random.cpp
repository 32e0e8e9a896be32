#include "lattira/random.hpp"

#include <pthread.h>

#include <mutex>
#include <new>

#include "workpool/made_at_load.hpp"

namespace lattira {

namespace {
struct Master {
    std::mutex mu;
    std::mt19937_64 gen;
    bool seeded = false;       // lazily from the OS, so importing draws nothing
    bool user_seeded = false;  // set_seed(n) keeps its sequence across fork
};

Master& master();

std::uint64_t os_seed() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

void after_fork_child() {
    Master& m = master();
    // The child has one thread; the mutex may have been held by another parent thread.
    new (&m.mu) std::mutex();
    if (!m.user_seeded) m.seeded = false;
}

workpool::MadeAtLoad<Master> g_master;
const bool g_master_made = [] {
    g_master.make();
    pthread_atfork(nullptr, nullptr, after_fork_child);
    return true;
}();

Master& master() { return g_master.get(); }
}  // namespace

void set_seed(std::uint64_t seed) {
    Master& m = master();
    std::lock_guard<std::mutex> lock(m.mu);
    m.gen.seed(seed);
    m.seeded = true;
    m.user_seeded = true;
}

void seed_from_os() {
    Master& m = master();
    std::lock_guard<std::mutex> lock(m.mu);
    m.gen.seed(os_seed());
    m.seeded = true;
    m.user_seeded = false;
}

std::uint64_t next_seed() {
    Master& m = master();
    std::lock_guard<std::mutex> lock(m.mu);
    if (!m.seeded) {
        m.gen.seed(os_seed());
        m.seeded = true;
    }
    return m.gen();
}

}  // namespace lattira
