// The phase a connection is in, and the deadline of that phase: entering a phase replaces
// the last deadline, and the owner hears when the phase is still in force at its end.
// Runs on the connection's loop only.
#pragma once

#include <asio/io_context.hpp>

#include <cstdint>
#include <memory>

#include "host/connection_phase.h"
#include "host/host_clock.h"

namespace host {

class PhaseTimer {
public:
    using Phase = ConnectionPhase;

    class Owner {
    public:
        virtual std::shared_ptr<void> Keep() = 0;  // held by the armed wait
        virtual void PhaseTimedOut(const PhaseDeadline& deadline) = 0;

    protected:
        ~Owner() = default;
    };

    PhaseTimer(Owner& owner, asio::io_context& io, uint32_t conn, Phase first, OpeningLimits limits);

    Phase Current() const noexcept { return phase_; }
    // The last phase before draining and closing: where the connection ended up.
    Phase Stage() const noexcept { return stage_; }
    HostClock::time_point Accepted() const noexcept { return accepted_; }
    // Arms the deadline of the phase in force; call once the owner can be kept.
    void Arm();
    // Enters `phase` (logged at debug level) and arms its deadline, if it has one.
    void Enter(Phase phase);
    void Cancel() { timer_.cancel(); }

private:
    Owner& owner_;
    const uint32_t conn_;
    const OpeningLimits limits_;
    DeadlineTimer timer_;
    Phase phase_;
    Phase stage_;
    const HostClock::time_point accepted_;
    HostClock::time_point began_;
};

}  // namespace host
