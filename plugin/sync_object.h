// The lock interface and its critical-section implementation.
#pragma once

#include "platform/sync.h"

class KypxSyncObject {
public:
    virtual ~KypxSyncObject() = default;
    virtual void Lock() noexcept = 0;
    virtual void Unlock() noexcept = 0;
};

// A recursive lock: the thread that holds it may enter it again.
class CKyCriticalSection final : public KypxSyncObject {
public:
    CKyCriticalSection() noexcept = default;
    void Lock() noexcept override { section_.Enter(); }
    void Unlock() noexcept override { section_.Leave(); }

private:
    platform::RecursiveLock section_;
};

// Holds a KypxSyncObject for one scope.
class CLockGuard {
public:
    explicit CLockGuard(KypxSyncObject& lock) noexcept : lock_(lock) { lock_.Lock(); }
    ~CLockGuard() { lock_.Unlock(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    KypxSyncObject& lock_;
};
