#include "platform/sync.h"

#include <windows.h>

#include <new>

namespace platform {

namespace {
CRITICAL_SECTION& Section(unsigned char* storage) noexcept {
    return *std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}
}  // namespace

RecursiveLock::RecursiveLock() noexcept {
    static_assert(sizeof(CRITICAL_SECTION) <= sizeof(storage_), "lock storage too small");
    static_assert(alignof(CRITICAL_SECTION) <= alignof(RecursiveLock), "lock storage misaligned");
    ::InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

RecursiveLock::~RecursiveLock() { ::DeleteCriticalSection(&Section(storage_)); }

void RecursiveLock::Enter() noexcept { ::EnterCriticalSection(&Section(storage_)); }

void RecursiveLock::Leave() noexcept { ::LeaveCriticalSection(&Section(storage_)); }

}  // namespace platform
