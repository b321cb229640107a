#include "plugin/session_manager.h"

#include <new>

bool CSessionManager::Append(CPop3Session* session) noexcept {
    CLockGuard guard(lock_);
    if (entries_.size() >= entries_.max_size()) return false;  // "list too long"
    try {
        entries_.push_back(session);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

size_t CSessionManager::Remove(CPop3Session* session) noexcept {
    CLockGuard guard(lock_);
    return entries_.remove(session);
}

bool CSessionManager::IsEmpty() noexcept {
    CLockGuard guard(lock_);
    return entries_.empty();
}
