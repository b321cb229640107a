// The registry of live sessions, in the order they were added.
#pragma once

#include <cstddef>
#include <list>

#include "plugin/sync_object.h"

class CPop3Session;

class CSessionManager {
public:
    CSessionManager() = default;
    // Frees the entries, not the sessions they point to.
    virtual ~CSessionManager() = default;

    // Appends under the registry lock; false when the entry cannot be allocated
    // or the list is at its maximum length.
    bool Append(CPop3Session* session) noexcept;
    // Removes every entry holding session under the lock; returns how many.
    size_t Remove(CPop3Session* session) noexcept;
    bool IsEmpty() noexcept;
    // Calls visit(session) for each entry, oldest first, holding the lock throughout.
    template <class Visit>
    void ForEach(Visit&& visit) noexcept {
        CLockGuard guard(lock_);
        for (CPop3Session* session : entries_) visit(session);
    }

    CKyCriticalSection& RegistryLock() noexcept { return lock_; }

private:
    CKyCriticalSection lock_;
    std::list<CPop3Session*> entries_;
};
