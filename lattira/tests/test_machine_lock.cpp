// A machine's lock: callers that wait get it in the order they joined its queue; a waiter that leaves blocks
// nobody behind it, and a turn that came while it was not looking passes on; a waiter that steps away (to run
// signal handlers) is passed over and first again when it comes back; a thread's second waiter (a signal
// handler inside its wait) shares its place; a child's reset lock is free and knows no waiter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lattira/machine_lock.hpp"

namespace {

using lattira::MachineMutex;
using namespace std::chrono_literals;

// Threads that each join the queue of `m` (in the order started), wait, note their turn and unlock.
class Queuers {
public:
    explicit Queuers(MachineMutex& m) : m_(m) {}
    ~Queuers() {
        for (auto& t : threads_) t.join();
    }

    // Starts waiter `id` and returns once it is in the queue.
    void add(int id) {
        std::atomic<bool> joined{false};
        threads_.emplace_back([this, id, &joined] {
            MachineMutex::Waiter w(m_);
            joined = true;
            w.wait();
            EXPECT_FALSE(w.claim());
            {
                const std::lock_guard<std::mutex> guard(mu_);
                order_.push_back(id);
            }
            m_.unlock();
        });
        while (!joined) std::this_thread::yield();
    }

    std::vector<int> order() {
        for (auto& t : threads_) t.join();
        threads_.clear();
        return order_;
    }

private:
    MachineMutex& m_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::vector<int> order_;
};

TEST(MachineLock, WaitersGetTheLockInTheOrderTheyJoined) {
    MachineMutex m;
    ASSERT_TRUE(m.try_lock());
    Queuers q(m);
    for (int id = 0; id < 6; ++id) q.add(id);
    EXPECT_FALSE(m.try_lock());  // a newcomer does not pass the queue
    m.unlock();
    EXPECT_EQ(q.order(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_FALSE(m.busy());
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(MachineLock, AWaiterThatLeavesBlocksNobodyBehindIt) {
    MachineMutex m;
    ASSERT_TRUE(m.try_lock());
    Queuers q(m);
    q.add(0);
    {
        MachineMutex::Waiter gives_up(m);  // between 0 and 1
        q.add(1);
        EXPECT_FALSE(gives_up.wait_for(1ms));
    }
    {
        MachineMutex::Waiter last(m);  // the queue's tail leaves
        EXPECT_FALSE(last.wait_for(1ms));
    }
    q.add(2);
    m.unlock();
    EXPECT_EQ(q.order(), (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(m.busy());
}

TEST(MachineLock, ATurnThatCameWhileTheWaiterWasAwayPassesOn) {
    MachineMutex m;
    ASSERT_TRUE(m.try_lock());
    Queuers q(m);
    auto first = std::make_unique<MachineMutex::Waiter>(m);
    q.add(0);
    m.unlock();  // hands the lock to `first`, which does not claim it
    EXPECT_TRUE(first->wait_for(0ns));
    first.reset();
    EXPECT_EQ(q.order(), (std::vector<int>{0}));

    // alone in the queue: the lock is free again
    ASSERT_TRUE(m.try_lock());
    first = std::make_unique<MachineMutex::Waiter>(m);
    m.unlock();
    first.reset();
    EXPECT_FALSE(m.busy());
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(MachineLock, ASecondWaiterOfAThreadSharesItsPlace) {
    MachineMutex m;
    ASSERT_TRUE(m.try_lock());
    Queuers q(m);
    MachineMutex::Waiter outer(m);
    q.add(1);
    std::thread holder([&m] { m.unlock(); });  // the turn comes to `outer`'s place, not to 1
    holder.join();
    {
        MachineMutex::Waiter inner(m);
        EXPECT_TRUE(inner.wait_for(0ns));
        EXPECT_TRUE(inner.claim());  // shared: the lock stays with the outer wait
    }
    {
        MachineMutex::Waiter leaves(m);  // a shared place that gives up leaves the outer one in the queue
    }
    EXPECT_TRUE(outer.wait_for(0ns));
    EXPECT_FALSE(outer.claim());
    m.unlock();
    EXPECT_EQ(q.order(), (std::vector<int>{1}));
}

// Takes `m` on another thread as a newcomer does; it stays held after that thread ends.
void hold_on_another_thread(MachineMutex& m) {
    std::thread([&m] {
        MachineMutex::Waiter w(m);
        EXPECT_TRUE(w.wait_for(0ns));
        EXPECT_FALSE(w.claim());
    }).join();
}

TEST(MachineLock, AWaiterThatStepsAwayIsPassedOverAndFirstAgainWhenItComesBack) {
    MachineMutex m;
    ASSERT_TRUE(m.try_lock());
    Queuers q(m);
    MachineMutex::Waiter away(m);
    q.add(0);
    EXPECT_FALSE(away.step_away());
    m.unlock();  // to 0, past the waiter that stepped away
    EXPECT_EQ(q.order(), (std::vector<int>{0}));
    EXPECT_TRUE(m.parked());
    EXPECT_FALSE(m.busy());

    hold_on_another_thread(m);  // a newcomer takes the free lock past it
    EXPECT_FALSE(m.try_lock());
    q.add(1);  // queues behind the waiter that stepped away
    away.come_back();
    m.unlock();  // the newcomer's
    EXPECT_TRUE(away.wait_for(0ns));
    EXPECT_FALSE(away.claim());
    m.unlock();
    EXPECT_EQ(q.order(), (std::vector<int>{0, 1}));
    EXPECT_FALSE(m.busy());
    EXPECT_FALSE(m.parked());
}

TEST(MachineLock, AWaiterThatComesBackToAFreeLockTakesIt) {
    MachineMutex m;
    ASSERT_TRUE(m.try_lock());
    auto away = std::make_unique<MachineMutex::Waiter>(m);
    EXPECT_FALSE(away->step_away());
    EXPECT_FALSE(away->step_away());  // nested handlers
    m.unlock();
    away->come_back();
    EXPECT_FALSE(away->wait_for(0ns));  // still inside the outer handler
    away->come_back();
    EXPECT_TRUE(away->wait_for(0ns));
    EXPECT_TRUE(away->step_away());  // its turn came: it claims instead of stepping away
    EXPECT_FALSE(away->claim());
    m.unlock();
    EXPECT_FALSE(m.busy());

    // one that leaves while away leaves the lock free
    ASSERT_TRUE(m.try_lock());
    away = std::make_unique<MachineMutex::Waiter>(m);
    EXPECT_FALSE(away->step_away());
    m.unlock();
    away.reset();
    EXPECT_FALSE(m.parked());
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(MachineLock, AHandlersCallSharesThePlaceOfTheWaitItInterruptedAndTheTurnPassesOnAfterIt) {
    MachineMutex m;
    ASSERT_TRUE(m.try_lock());
    Queuers q(m);
    MachineMutex::Waiter outer(m);
    q.add(1);
    EXPECT_FALSE(outer.step_away());
    {
        std::thread holder([&m] {
            std::this_thread::sleep_for(10ms);
            m.unlock();  // the turn comes to the place of `outer`, which the handler's call shares
        });
        const lattira::MachineLock handler_call(m, "call");
        holder.join();
    }  // the handler still runs: the lock passes on to 1
    EXPECT_EQ(q.order(), (std::vector<int>{1}));
    EXPECT_TRUE(m.parked());
    outer.come_back();
    EXPECT_TRUE(outer.wait_for(0ns));
    EXPECT_FALSE(outer.claim());
    m.unlock();
    EXPECT_FALSE(m.busy());
}

TEST(MachineLock, AResetLockIsFreeAndKnowsNoWaiter) {
    MachineMutex m;
    ASSERT_TRUE(m.try_lock());
    auto stale = std::make_unique<MachineMutex::Waiter>(m);  // a waiter of the parent, as if forked
    EXPECT_TRUE(m.busy());
    m.reset_in_child();
    EXPECT_FALSE(m.busy());
    {
        MachineMutex::Waiter fresh(m);  // not behind `stale`
        EXPECT_TRUE(fresh.wait_for(0ns));
        EXPECT_FALSE(fresh.claim());
    }
    m.unlock();
    EXPECT_TRUE(stale->wait_for(0ns));  // it queues again on the new lock, which is free
    EXPECT_FALSE(stale->claim());
    m.unlock();
    stale.reset();
    EXPECT_FALSE(m.busy());
}

TEST(MachineLock, ThreadsThatWaitOrGiveUpHoldItOneAtATime) {
    MachineMutex m;
    int inside = 0;
    long held = 0;
    std::atomic<long> gave_up{0};
    constexpr int kThreads = 4, kRounds = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (!m.try_lock()) {
                    MachineMutex::Waiter w(m);
                    if ((i + t) % 5 == 0 && !w.wait_for(10us)) {  // gives up, maybe as its turn comes
                        ++gave_up;
                        continue;
                    }
                    if ((i + t) % 3 == 0 && !w.step_away()) {  // passed over meanwhile, maybe
                        std::this_thread::yield();
                        w.come_back();
                    }
                    w.wait();
                    EXPECT_FALSE(w.claim());
                }
                EXPECT_EQ(++inside, 1);
                ++held;
                --inside;
                m.unlock();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(held + gave_up, long{kThreads} * kRounds);
    EXPECT_FALSE(m.busy());
}

}  // namespace
