// Windows-style events and thread handles over pthreads. A handle is a small
// object; waiting on a thread handle waits for its "ended" event, so that a
// thread can be waited for with a time-out and joined exactly once.
#include "platform/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace platform {

namespace {

enum class Kind { Event, Thread };

struct Object {
    explicit Object(Kind k) noexcept : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

struct Event final : Object {
    Event() noexcept : Object(Kind::Event) {}
    std::mutex mutex;
    std::condition_variable changed;
    bool signaled = false;

    void Set() {
        std::lock_guard lock(mutex);
        signaled = true;
        changed.notify_all();
    }
    bool Wait(uint32_t timeoutMs) {
        std::unique_lock lock(mutex);
        if (timeoutMs == kInfinite) {
            changed.wait(lock, [this] { return signaled; });
            return true;
        }
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return signaled; });
    }
};

// Shared by the handle and the running thread; freed by whichever lets go last.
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
    pthread_t thread{};
    ThreadState* state = nullptr;
    bool joined = false;
};

void* ThreadMain(void* raw) {
    auto* state = static_cast<ThreadState*>(raw);
    state->proc(state->argument);
    state->ended.Set();
    state->Release();
    return nullptr;
}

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

WaitResult WaitFor(Handle handle, uint32_t timeoutMs) noexcept {
    auto* object = static_cast<Object*>(handle);
    if (object == nullptr) {
        errno = EINVAL;
        return WaitResult::Failed;
    }
    if (object->kind == Kind::Event)
        return static_cast<Event*>(object)->Wait(timeoutMs) ? WaitResult::Signaled : WaitResult::Timeout;
    auto* thread = static_cast<Thread*>(object);
    if (!thread->state->ended.Wait(timeoutMs)) return WaitResult::Timeout;
    if (!thread->joined) {
        pthread_join(thread->thread, nullptr);
        thread->joined = true;
    }
    return WaitResult::Signaled;
}

bool CloseHandle(Handle handle) noexcept {
    auto* object = static_cast<Object*>(handle);
    if (object == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (object->kind == Kind::Thread) {
        auto* thread = static_cast<Thread*>(object);
        if (!thread->joined) pthread_detach(thread->thread);
        thread->state->Release();
    }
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
    const int error = pthread_create(&thread->thread, nullptr, ThreadMain, state);
    if (error != 0) {
        delete state;
        delete thread;
        errno = error;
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
