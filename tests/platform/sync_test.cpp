#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace {

TEST(RecursiveLockTest, OwnerMayEnterAgain) {
    platform::RecursiveLock lock;
    lock.Enter();
    lock.Enter();
    lock.Leave();
    lock.Leave();

    // Released as often as entered: another thread now gets it.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        lock.Enter();
        entered = true;
        lock.Leave();
    });
    other.join();
    EXPECT_TRUE(entered);
}

TEST(RecursiveLockTest, KeepsOtherThreadsOutUntilFullyLeft) {
    platform::RecursiveLock lock;
    std::atomic<bool> entered{false};
    lock.Enter();
    lock.Enter();
    std::thread other([&] {
        lock.Enter();
        entered = true;
        lock.Leave();
    });
    lock.Leave();
    platform::Sleep(50);
    EXPECT_FALSE(entered) << "one Leave of two released the lock";
    lock.Leave();
    other.join();
    EXPECT_TRUE(entered);
}

TEST(RecursiveLockTest, GuardsPlainDataAcrossThreads) {
    platform::RecursiveLock lock;
    long counter = 0;  // plain on purpose: the lock alone must order the updates
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                lock.Enter();
                ++counter;
                lock.Leave();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
