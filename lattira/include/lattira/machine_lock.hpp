#pragma once
// The lock that serialises the calls on one machine, and how a caller waits for a machine another thread is
// using. By default a caller blocks; the embedding program installs a wait that lets its other threads run
// meanwhile (and may give up, e.g. on Ctrl-C).
#include <mutex>

namespace lattira {

// Returns with `mu` locked. With `interruptible` it may throw instead, without the lock.
using MachineWait = void (*)(std::timed_mutex& mu, bool interruptible);
void set_machine_wait(MachineWait wait) noexcept;

// Holds a machine's mutex for a scope: at once when it is free, otherwise through the installed wait.
class MachineLock {
public:
    explicit MachineLock(std::timed_mutex& mu, bool interruptible = true) : mu_(mu) {
        if (!mu.try_lock()) wait(mu, interruptible);
    }
    ~MachineLock() { mu_.unlock(); }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    static void wait(std::timed_mutex& mu, bool interruptible);

    std::timed_mutex& mu_;
};

}  // namespace lattira
