// Manual-reset events and threads behind Windows-style handles, so that the
// keep-alive code reads the same on both targets.
#pragma once

#include <cstdint>

namespace platform {

using Handle = void*;

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult : uint32_t {
    Signaled = 0,         // WAIT_OBJECT_0: the event is set, or the thread has ended
    Timeout = 258,        // WAIT_TIMEOUT
    Failed = 0xFFFFFFFFu  // WAIT_FAILED; LastError() says why
};

// A manual-reset event, initially clear. Null on failure (LastError() set).
Handle CreateManualResetEvent() noexcept;
bool SetEvent(Handle event) noexcept;

// Waits for an event to be set or a thread to end, at most timeoutMs (kInfinite: no limit).
WaitResult WaitFor(Handle handle, uint32_t timeoutMs) noexcept;

// Closes an event or thread handle. Closing a thread handle does not stop the thread.
bool CloseHandle(Handle handle) noexcept;

using ThreadProc = uint32_t (*)(void* argument);

// Starts proc(argument) on a new thread at once. Null on failure (LastError() set).
Handle StartThread(ThreadProc proc, void* argument, uint32_t* threadId) noexcept;

// Starts a thread whose first act is to wait up to delayMs for `event` (a handle
// from CreateManualResetEvent, kept open until the thread has ended): proc(argument)
// runs on it only when that wait times out. The thread has ended once it has seen
// the event set, or once proc has returned. Null on failure (LastError() set).
// A thread that is to do nothing for a while is thus cheap to stop before then.
Handle StartThreadAfterWait(Handle event, uint32_t delayMs, ThreadProc proc, void* argument,
                            uint32_t* threadId) noexcept;

void Sleep(uint32_t milliseconds) noexcept;

}  // namespace platform
