#include "host/host_clock.h"

#include <algorithm>
#include <atomic>

namespace host {
namespace {

// How far tests have moved the clock; zero in the proxy.
std::atomic<HostClock::rep> offset{0};
std::atomic<bool> advanced{false};

// Once the clock has been moved, a wait the reactor began before that looks again this often.
constexpr HostClock::duration kMovedClockPoll = std::chrono::milliseconds(5);

}  // namespace

HostClock::time_point HostClock::now() noexcept {
    return std::chrono::steady_clock::now() + duration(offset.load(std::memory_order_relaxed));
}

void HostClock::Advance(duration by) noexcept {
    advanced.store(true);
    offset.fetch_add(by.count());
}

bool HostClock::Advanced() noexcept { return advanced.load(std::memory_order_relaxed); }

HostClock::duration HostClockWaitTraits::to_wait_duration(const HostClock::duration& d) {
    return HostClock::Advanced() ? std::min(d, kMovedClockPoll) : d;
}

HostClock::duration HostClockWaitTraits::to_wait_duration(const HostClock::time_point& t) {
    return to_wait_duration(t - HostClock::now());
}

}  // namespace host
