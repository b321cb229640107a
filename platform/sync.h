// A recursive lock: a critical section on Windows, a recursive mutex elsewhere.
#pragma once

namespace platform {

class RecursiveLock {
public:
    RecursiveLock() noexcept;
    ~RecursiveLock();
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void Enter() noexcept;
    void Leave() noexcept;

private:
    // Room for the platform's lock object, so that no system header leaks out.
    alignas(16) unsigned char storage_[64];
};

}  // namespace platform
