// Windows-style events and thread handles over pthreads. A handle is a small
// object; waiting on a thread handle waits for its "ended" event, set when the
// procedure has returned, so that a thread can be waited for with a time-out.
#include "platform/thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace platform {

namespace {

enum class Kind { Event, Thread };

struct Object {
    explicit Object(Kind k) noexcept : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

// Procedures running on the pool's threads: a measure of how busy the processors are.
std::atomic<int> g_running{0};

// Threads that may spin at a time, out of one share of the processors. Spinning
// pays only on processors nobody else needs: not at all once the procedures
// running would take half of them (many sessions hold messages at once).
class SpinBudget {
public:
    explicit SpinBudget(unsigned share) noexcept
        : processors_(static_cast<int>(std::thread::hardware_concurrency())),
          limit_(std::max(1, processors_ / static_cast<int>(share))) {}
    bool Take() noexcept {
        if (2 * g_running.load(std::memory_order_relaxed) >= processors_) return false;
        if (spinning_.fetch_add(1, std::memory_order_relaxed) < limit_) return true;
        Give();
        return false;
    }
    void Give() noexcept { spinning_.fetch_sub(1, std::memory_order_relaxed); }

private:
    const int processors_;
    const int limit_;
    std::atomic<int> spinning_{0};
};

struct Event final : Object {
    Event() noexcept : Object(Kind::Event) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> signaled{false};  // written under mutex; also read without it

    void Set() {
        std::lock_guard lock(mutex);
        signaled.store(true, std::memory_order_release);
        changed.notify_all();
    }
    // With a budget, looks for the signal for a few microseconds before sleeping.
    bool Wait(uint32_t timeoutMs, SpinBudget* budget) {
        if (budget != nullptr && SpinUntilSet(timeoutMs, *budget)) {
            // Whoever waits may free the event at once (a keep-alive thread closes
            // its stop event): the setter must be out of Set first.
            std::lock_guard settled(mutex);
            return true;
        }
        std::unique_lock lock(mutex);
        const auto set = [this] { return signaled.load(std::memory_order_relaxed); };
        if (timeoutMs == kInfinite) {
            changed.wait(lock, set);
            return true;
        }
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), set);
    }

private:
    static constexpr auto kSpin = std::chrono::microseconds(50);

    bool SpinUntilSet(uint32_t timeoutMs, SpinBudget& budget) const {
        if (signaled.load(std::memory_order_acquire)) return true;
        if (timeoutMs == 0 || !budget.Take()) return false;
        const auto until = std::chrono::steady_clock::now() +
                           std::min<std::chrono::steady_clock::duration>(kSpin, std::chrono::milliseconds(timeoutMs));
        bool set = false;
        for (unsigned i = 1;; ++i) {
            if ((set = signaled.load(std::memory_order_acquire))) break;
            if (i % 32 == 0) {
                if (std::chrono::steady_clock::now() >= until) break;
                // The thread waited for may be queued behind this one on its processor.
                if (i >= 256) std::this_thread::yield();
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        budget.Give();
        return set;
    }
};

// Shared by the handle and the running procedure; freed by whichever lets go last.
struct ThreadState {
    Event ended;
    std::atomic<int> references{2};
    ThreadProc proc = nullptr;
    void* argument = nullptr;

    void Release() {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};

struct Thread final : Object {
    Thread() noexcept : Object(Kind::Thread) {}
    ThreadState* state = nullptr;
};

// System threads outlive their procedure and wait, parked, for the next one: a
// session starts and stops two keep-alive threads for every message it holds,
// and creating and joining a thread each time costs more than the rest of a
// small retrieval. A thread parked longer than kParkedLife ends. When the
// library goes, every parked thread is ended and joined, so that none is left
// waiting in code that is unloaded; a thread still running its procedure then
// lets go of itself when the procedure returns.
class ThreadPool {
public:
    // Runs state->proc(state->argument) on a parked thread, or on a new one. False
    // with errno set when no thread could be had.
    bool Run(ThreadState* state) {
        JoinEnded();
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            Worker* worker = idle_.back();
            idle_.pop_back();
            worker->task = state;
            worker->wake.notify_one();
            return true;
        }
        auto* worker = new (std::nothrow) Worker;
        if (worker == nullptr) {
            errno = ENOMEM;
            return false;
        }
        worker->pool = this;
        worker->task = state;
        worker->detached = closing_;
        const int error = pthread_create(&worker->thread, nullptr, &ThreadPool::Main, worker);
        if (error != 0) {
            delete worker;
            errno = error;
            return false;
        }
        if (!worker->detached) workers_.push_back(worker);
        return true;
    }

    // Whether no thread was busy: if one was, it still uses the pool when its
    // procedure returns.
    bool Close() {
        std::vector<Worker*> parked;
        bool busy = false;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            parked.swap(idle_);
            for (Worker* worker : workers_) {
                if (worker->task != nullptr) worker->detached = busy = true;
            }
            for (Worker* worker : parked) worker->wake.notify_one();
        }
        JoinEnded();
        for (Worker* worker : parked) {
            pthread_join(worker->thread, nullptr);
            delete worker;
        }
        return !busy;
    }

private:
    static constexpr auto kParkedLife = std::chrono::seconds(30);

    struct Worker {
        ThreadPool* pool = nullptr;
        pthread_t thread{};
        std::condition_variable wake;
        ThreadState* task = nullptr;  // under the pool's mutex, as are the flags
        bool detached = false;        // nobody joins it: it frees itself
    };

    static void* Main(void* raw) {
        auto* worker = static_cast<Worker*>(raw);
        worker->pool->Serve(worker);
        return nullptr;
    }

    void Serve(Worker* worker) {
        std::unique_lock lock(mutex_);
        for (;;) {
            ThreadState* state = worker->task;
            lock.unlock();
            g_running.fetch_add(1, std::memory_order_relaxed);
            state->proc(state->argument);
            g_running.fetch_sub(1, std::memory_order_relaxed);
            // Parked before the end is told, so that whoever waited for the end
            // finds the thread in the pool, to be handed on or joined.
            lock.lock();
            worker->task = nullptr;
            const bool detached = worker->detached;
            if (!detached) idle_.push_back(worker);
            lock.unlock();
            state->ended.Set();
            state->Release();
            if (detached) {
                pthread_detach(pthread_self());
                delete worker;
                return;
            }
            lock.lock();
            if (!worker->wake.wait_for(lock, kParkedLife,
                                       [&] { return worker->task != nullptr || closing_; })) {
                // Parked too long: ends, and the next Run or Close joins it.
                std::erase(idle_, worker);
                ended_.push_back(worker);
                return;
            }
            if (worker->task == nullptr) return;  // closing: Close joins it
        }
    }

    void JoinEnded() {
        std::vector<Worker*> ended;
        {
            std::lock_guard lock(mutex_);
            ended.swap(ended_);
            for (Worker* worker : ended) std::erase(workers_, worker);
        }
        for (Worker* worker : ended) {
            pthread_join(worker->thread, nullptr);
            delete worker;
        }
    }

    std::mutex mutex_;
    std::vector<Worker*> workers_;  // every joinable thread not yet joined
    std::vector<Worker*> idle_;     // parked, waiting for a procedure
    std::vector<Worker*> ended_;    // ended on their own, to be joined
    bool closing_ = false;
};

// Null once the library is going.
std::atomic<ThreadPool*>& Pool() {
    static std::atomic<ThreadPool*> pool{new ThreadPool};
    return pool;
}

// A thread busy when the library goes keeps the pool: it is left, not freed under it.
struct PoolCloser {
    ~PoolCloser() {
        ThreadPool* pool = Pool().exchange(nullptr);
        if (pool->Close()) delete pool;
    }
} poolCloser;

}  // namespace

Handle CreateManualResetEvent() noexcept {
    auto* event = new (std::nothrow) Event;
    if (event == nullptr) errno = ENOMEM;
    return static_cast<Object*>(event);
}

bool SetEvent(Handle handle) noexcept {
    auto* object = static_cast<Object*>(handle);
    if (object == nullptr || object->kind != Kind::Event) {
        errno = EINVAL;
        return false;
    }
    static_cast<Event*>(object)->Set();
    return true;
}

// A keep-alive thread is often stopped microseconds after its start, and its end
// is waited for at once; once woken it ends within microseconds. Short spins on
// both sides spare a sleep and a wake-up each, which on a virtual machine can take
// longer than the whole wait. Waits for a thread's end get the larger share.
namespace {
SpinBudget g_eventSpins{6};
SpinBudget g_threadSpins{4};
}  // namespace

WaitResult WaitFor(Handle handle, uint32_t timeoutMs) noexcept {
    auto* object = static_cast<Object*>(handle);
    if (object == nullptr) {
        errno = EINVAL;
        return WaitResult::Failed;
    }
    if (object->kind == Kind::Event) {
        return static_cast<Event*>(object)->Wait(timeoutMs, &g_eventSpins) ? WaitResult::Signaled
                                                                           : WaitResult::Timeout;
    }
    auto* thread = static_cast<Thread*>(object);
    return thread->state->ended.Wait(timeoutMs, &g_threadSpins) ? WaitResult::Signaled : WaitResult::Timeout;
}

bool CloseHandle(Handle handle) noexcept {
    auto* object = static_cast<Object*>(handle);
    if (object == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (object->kind == Kind::Thread) static_cast<Thread*>(object)->state->Release();
    delete object;
    return true;
}

Handle StartThread(ThreadProc proc, void* argument, uint32_t* threadId) noexcept {
    auto* thread = new (std::nothrow) Thread;
    auto* state = new (std::nothrow) ThreadState;
    if (thread == nullptr || state == nullptr) {
        delete thread;
        delete state;
        errno = ENOMEM;
        return nullptr;
    }
    state->proc = proc;
    state->argument = argument;
    thread->state = state;
    ThreadPool* pool = Pool().load();
    if (pool == nullptr) errno = EAGAIN;
    if (pool == nullptr || !pool->Run(state)) {
        delete state;
        delete thread;
        return nullptr;
    }
    if (threadId != nullptr) {
        // pthread_t is opaque; a stable 32-bit id for traces is enough.
        *threadId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(state) >> 4);
    }
    return static_cast<Object*>(thread);
}

void Sleep(uint32_t milliseconds) noexcept {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
