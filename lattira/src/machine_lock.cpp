#include "lattira/machine_lock.hpp"

#include <stdexcept>
#include <string>

namespace lattira {

namespace {
std::atomic<MachineWait> g_wait{nullptr};
}  // namespace

void set_machine_wait(MachineWait wait) noexcept { g_wait.store(wait); }

void MachineLock::reentered(const char* what) {
    throw std::runtime_error(std::string(what) +
                             ": this thread is already running a call on this machine (a signal handler cannot use "
                             "the machine it interrupted)");
}

void MachineLock::wait(std::timed_mutex& mu, bool interruptible) {
    if (const MachineWait w = g_wait.load()) {
        w(mu, interruptible);
        return;
    }
    mu.lock();
}

}  // namespace lattira
