#include "platform/sync.h"

#include <pthread.h>

#include <new>

namespace platform {

namespace {
pthread_mutex_t& Mutex(unsigned char* storage) noexcept {
    return *std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}
}  // namespace

RecursiveLock::RecursiveLock() noexcept {
    static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_), "lock storage too small");
    static_assert(alignof(pthread_mutex_t) <= alignof(RecursiveLock), "lock storage misaligned");
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (storage_) pthread_mutex_t, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

RecursiveLock::~RecursiveLock() { pthread_mutex_destroy(&Mutex(storage_)); }

void RecursiveLock::Enter() noexcept { pthread_mutex_lock(&Mutex(storage_)); }

void RecursiveLock::Leave() noexcept { pthread_mutex_unlock(&Mutex(storage_)); }

}  // namespace platform
