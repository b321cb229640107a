#include "host/phase_timer.h"

#include <optional>

#include "host/log.h"

namespace host {

PhaseTimer::PhaseTimer(Owner& owner, asio::io_context& io, uint32_t conn, Phase first, OpeningLimits limits)
    : owner_(owner),
      conn_(conn),
      limits_(limits),
      timer_(io),
      phase_(first),
      stage_(first),
      accepted_(HostClock::now()),
      began_(accepted_) {}

void PhaseTimer::Enter(Phase phase) {
    if (phase == phase_) return;
    if (LogEnabled(LogLevel::Debug)) {
        Log(LogLevel::Debug,
            LogLine("phase").Add("conn", conn_).Add("from", PhaseName(phase_)).Add("to", PhaseName(phase)));
    }
    phase_ = phase;
    if (phase != Phase::kDraining && phase != Phase::kClosed) stage_ = phase;
    began_ = HostClock::now();
    Arm();
}

void PhaseTimer::Arm() {
    const std::optional<PhaseDeadline> deadline = DeadlineOf(phase_, accepted_, began_, limits_);
    if (!deadline) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(deadline->at);
    timer_.async_wait([this, kept = owner_.Keep(), phase = phase_, d = *deadline](const asio::error_code& ec) {
        if (!ec && phase_ == phase) owner_.PhaseTimedOut(d);
    });
}

}  // namespace host
