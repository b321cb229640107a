// The one clock a connection's time comes from: the phases' deadlines, the
// conversation's time-outs and the times they are measured from. It is the system's
// steady clock, which a test may move forward (Advance) so that a deadline comes due
// at once instead of after seconds of waiting; its time points are the steady
// clock's. DeadlineTimer is an Asio timer on it: a timer waits for its time on this
// clock, and once the clock has been moved a wait looks again every few milliseconds,
// so a deadline moved into the past fires within milliseconds.
#pragma once

#include <asio/basic_waitable_timer.hpp>

#include <chrono>

namespace host {

struct HostClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
    // Tests only: every later now() is `by` later (from any thread). From the first call
    // on, every timer wait looks again every few milliseconds: a test calls it (with zero)
    // before the first timer is armed, so that no wait outlasts a move of the clock.
    static void Advance(duration by) noexcept;
    static bool Advanced() noexcept;
};

struct HostClockWaitTraits {
    static HostClock::duration to_wait_duration(const HostClock::duration& d);
    static HostClock::duration to_wait_duration(const HostClock::time_point& t);
};

using DeadlineTimer = asio::basic_waitable_timer<HostClock, HostClockWaitTraits>;

}  // namespace host
