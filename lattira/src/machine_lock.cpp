#include "lattira/machine_lock.hpp"

#include <atomic>

namespace lattira {

namespace {
std::atomic<MachineWait> g_wait{nullptr};
}  // namespace

void set_machine_wait(MachineWait wait) noexcept { g_wait.store(wait); }

void MachineLock::wait(std::timed_mutex& mu, bool interruptible) {
    if (const MachineWait w = g_wait.load()) {
        w(mu, interruptible);
        return;
    }
    mu.lock();
}

}  // namespace lattira
