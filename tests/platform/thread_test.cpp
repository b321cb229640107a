#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <utility>

namespace {

using platform::Handle;
using platform::WaitResult;

// Closes a handle when the test ends, whatever it asserted.
class Owned {
public:
    explicit Owned(Handle handle) noexcept : handle_(handle) {}
    ~Owned() {
        if (handle_ != nullptr) platform::CloseHandle(handle_);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Handle get() const noexcept { return handle_; }
    Handle release() noexcept { return std::exchange(handle_, nullptr); }

private:
    Handle handle_;
};

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

TEST(EventTest, StartsClearAndWaitsTimeOut) {
    Owned event(platform::CreateManualResetEvent());
    ASSERT_NE(event.get(), nullptr);
    EXPECT_EQ(platform::WaitFor(event.get(), 0), WaitResult::Timeout);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::WaitFor(event.get(), 60), WaitResult::Timeout);
    EXPECT_GE(MillisecondsSince(start), 30) << "the wait ended well before its time-out";
}

TEST(EventTest, StaysSetOnceSet) {
    Owned event(platform::CreateManualResetEvent());
    ASSERT_NE(event.get(), nullptr);
    ASSERT_TRUE(platform::SetEvent(event.get()));
    // Manual reset: every wait after the set succeeds, none clears it.
    EXPECT_EQ(platform::WaitFor(event.get(), 0), WaitResult::Signaled);
    EXPECT_EQ(platform::WaitFor(event.get(), 0), WaitResult::Signaled);
    EXPECT_EQ(platform::WaitFor(event.get(), platform::kInfinite), WaitResult::Signaled);
}

TEST(EventTest, EveryEventIsItsOwn) {
    Owned first(platform::CreateManualResetEvent());
    Owned second(platform::CreateManualResetEvent());
    ASSERT_NE(first.get(), nullptr);
    ASSERT_NE(second.get(), nullptr);
    EXPECT_NE(first.get(), second.get());
    platform::SetEvent(first.get());
    EXPECT_EQ(platform::WaitFor(second.get(), 0), WaitResult::Timeout);
}

TEST(EventTest, NullHandleFails) {
    EXPECT_FALSE(platform::SetEvent(nullptr));
    EXPECT_EQ(platform::WaitFor(nullptr, 0), WaitResult::Failed);
    EXPECT_FALSE(platform::CloseHandle(nullptr));
}

struct Gate {
    Handle open = nullptr;  // set by the test to let the thread go on
    std::atomic<int> value{0};
};

uint32_t WaitAtGate(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    platform::WaitFor(gate->open, platform::kInfinite);
    gate->value = 42;  // the thread's last touch of the gate
    return 0;
}

TEST(ThreadTest, RunsProcedureAtOnceAndEndsSignaled) {
    Owned open(platform::CreateManualResetEvent());
    Gate gate{open.get()};
    platform::SetEvent(open.get());
    uint32_t id = 0;
    Owned thread(platform::StartThread(WaitAtGate, &gate, &id));
    ASSERT_NE(thread.get(), nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(platform::WaitFor(thread.get(), platform::kInfinite), WaitResult::Signaled);
    EXPECT_EQ(gate.value, 42);
    // An ended thread stays signalled for every later wait.
    EXPECT_EQ(platform::WaitFor(thread.get(), 0), WaitResult::Signaled);
}

TEST(ThreadTest, WaitForRunningThreadTimesOut) {
    Owned open(platform::CreateManualResetEvent());
    Gate gate{open.get()};
    Owned thread(platform::StartThread(WaitAtGate, &gate, nullptr));
    ASSERT_NE(thread.get(), nullptr);
    EXPECT_EQ(platform::WaitFor(thread.get(), 20), WaitResult::Timeout);
    EXPECT_EQ(gate.value, 0);
    platform::SetEvent(open.get());
    EXPECT_EQ(platform::WaitFor(thread.get(), platform::kInfinite), WaitResult::Signaled);
    EXPECT_EQ(gate.value, 42);
}

TEST(ThreadTest, ClosingHandleLeavesThreadRunning) {
    Owned open(platform::CreateManualResetEvent());
    Gate gate{open.get()};
    Handle thread = platform::StartThread(WaitAtGate, &gate, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(platform::CloseHandle(thread));
    platform::SetEvent(open.get());
    for (int i = 0; i < 1000 && gate.value != 42; ++i) platform::Sleep(10);
    EXPECT_EQ(gate.value, 42);
}

// The keep-alive pattern: the thread waits on its stop event with a time-out,
// acts on every time-out, and closes the event itself once it was signalled;
// the stopper signals, then waits for the thread without limit and closes it.
struct Ticker {
    Handle stop = nullptr;
    uint32_t intervalMs = 0;
    std::atomic<int> ticks{0};
    std::atomic<bool> closedStop{false};
};

uint32_t Tick(void* argument) {
    auto* ticker = static_cast<Ticker*>(argument);
    while (platform::WaitFor(ticker->stop, ticker->intervalMs) == WaitResult::Timeout) ++ticker->ticks;
    ticker->closedStop = platform::CloseHandle(ticker->stop);
    return 0;
}

void StopAndJoin(Ticker& ticker, Handle thread) {
    ASSERT_TRUE(platform::SetEvent(ticker.stop));
    EXPECT_EQ(platform::WaitFor(thread, platform::kInfinite), WaitResult::Signaled);
    EXPECT_TRUE(platform::CloseHandle(thread));
    EXPECT_TRUE(ticker.closedStop);
}

TEST(ThreadTest, StopProtocolEndsTickingThread) {
    Ticker ticker;
    ticker.stop = platform::CreateManualResetEvent();
    ticker.intervalMs = 10;
    ASSERT_NE(ticker.stop, nullptr);
    Handle thread = platform::StartThread(Tick, &ticker, nullptr);
    ASSERT_NE(thread, nullptr);
    for (int i = 0; i < 500 && ticker.ticks < 3; ++i) platform::Sleep(10);
    StopAndJoin(ticker, thread);
    const int ticks = ticker.ticks;
    EXPECT_GE(ticks, 3);
    platform::Sleep(50);
    EXPECT_EQ(ticker.ticks, ticks) << "the thread went on after it was joined";
}

TEST(ThreadTest, StopWithinFirstIntervalActsNever) {
    Ticker ticker;
    ticker.stop = platform::CreateManualResetEvent();
    ticker.intervalMs = 60000;
    ASSERT_NE(ticker.stop, nullptr);
    Handle thread = platform::StartThread(Tick, &ticker, nullptr);
    ASSERT_NE(thread, nullptr);
    const auto start = std::chrono::steady_clock::now();
    StopAndJoin(ticker, thread);
    EXPECT_EQ(ticker.ticks, 0);
    EXPECT_LT(MillisecondsSince(start), 30000) << "the stop waited for the interval";
}

uint32_t Count(void* argument) {
    ++*static_cast<std::atomic<int>*>(argument);
    return 0;
}

TEST(ThreadTest, ManyThreadsAllRunAndJoin) {
    constexpr int kThreads = 16;
    std::atomic<int> count{0};
    Handle threads[kThreads] = {};
    for (Handle& thread : threads) {
        thread = platform::StartThread(Count, &count, nullptr);
        ASSERT_NE(thread, nullptr);
    }
    for (Handle thread : threads) {
        EXPECT_EQ(platform::WaitFor(thread, platform::kInfinite), WaitResult::Signaled);
        EXPECT_TRUE(platform::CloseHandle(thread));
    }
    EXPECT_EQ(count, kThreads);
}

}  // namespace
