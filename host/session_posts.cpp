// What the plug-in's calls and keep-alive threads post to the session, drained on the
// loop in the order it came; and the conversation's time-outs.
#include <asio/post.hpp>

#include "host/log.h"
#include "host/metrics.h"
#include "host/session_controller.h"

namespace host {

void SessionController::ArmTimeOut() {
    if (owner_.CurrentPhase() == Phase::kClosed) return;
    ConversationState state;
    state.relayed = !gated_;
    state.loggedIn = gate_.LoggedIn();
    state.awaiting = gate_.Waiting();
    state.pluginBusy = inCall_ || (pump_ && pump_->StepPending());
    state.accepted = accepted_;
    state.lastActivity = lastActivity_;
    state.lastClientData = lastClientData_;
    state.lastServerData = lastServerData_;
    const ConversationLimits limits{std::chrono::seconds(config_.loginTimeoutSeconds),
                                    std::chrono::seconds(config_.idleTimeoutSeconds),
                                    std::chrono::seconds(config_.serverTimeoutSeconds)};
    const std::optional<ConversationDeadline> deadline = DeadlineOf(state, limits);
    // No deadline while the plug-in is busy: a timer still armed finds that when it fires,
    // and the end of the plug-in's work arms it again.
    if (!deadline) return;
    if (deadline->at <= Clock::now()) {
        TimedOut(deadline->cause);
        return;
    }
    // Traffic moves the deadline later without touching the timer (a system call and a
    // cancelled wait each time): when it fires it looks again, and waits on for the
    // deadline as it stands then. Only an earlier deadline sets it anew.
    if (timerArmedFor_ && *timerArmedFor_ <= deadline->at) return;
    timerArmedFor_ = deadline->at;
    idleTimer_.expires_at(deadline->at);
    idleTimer_.async_wait([this, keep = owner_.Keep()](const asio::error_code& ec) {
        if (ec) return;  // set anew, or the session is over
        timerArmedFor_.reset();
        ArmTimeOut();
    });
}

void SessionController::TimedOut(ConversationDeadline::Cause cause) {
    switch (cause) {
        case ConversationDeadline::Cause::kLogin:
            Metrics::Get().Refused("login-timeout");
            Log(LogLevel::Warn, LogLine("login-timeout")
                                    .Add("conn", id_)
                                    .Add("client", clientText_)
                                    .Add("seconds", config_.loginTimeoutSeconds)
                                    .Add("phase", PhaseName(owner_.CurrentPhase())));
            owner_.CloseNow("no login in time");
            return;
        case ConversationDeadline::Cause::kServer:
            Log(LogLevel::Warn, LogLine("server-timeout")
                                    .Add("conn", id_)
                                    .Add("upstream", upstreamText_)
                                    .Add("seconds", config_.serverTimeoutSeconds)
                                    .Add("phase", PhaseName(owner_.CurrentPhase())));
            owner_.CloseNow("server silent");
            return;
        case ConversationDeadline::Cause::kIdle: owner_.CloseNow("idle time-out"); return;
    }
}

// ---- what the calls post ----------------------------------------------------------

void SessionController::ToServer(const char* data, size_t size) { Post(Inbox::Kind::kToServer, kServer, data, size); }

void SessionController::ToClient(const char* data, size_t size, CommandGate::Source source) {
    Post(Inbox::Kind::kToClient, kClient, data, size, source);
}

void SessionController::End(const std::string& reason) {
    Post(Inbox::Kind::kEnd, kClient, reason.data(), reason.size());
}

void SessionController::EndAfterFlush(const std::string& reason) {
    Post(Inbox::Kind::kEndAfterFlush, kClient, reason.data(), reason.size());
}

void SessionController::Drain() {
    // Nothing below drains again before the batch is done (a call's end, which may
    // play a step here, comes after it).
    inbox_.Take(draining_);
    Play();
}

void SessionController::Play() {
    bool flush[2] = {false, false};
    bool callDone = false;
    for (const Inbox::Post& p : draining_.posts) {
        const char* bytes = draining_.bytes.data() + p.offset;
        const Side side = static_cast<Side>(p.side);
        switch (p.kind) {
            case Inbox::Kind::kToServer: pipe_.Queue(kServer, bytes, p.size); break;
            case Inbox::Kind::kToClient:
                PassToClient(bytes, p.size, static_cast<CommandGate::Source>(p.source), flush[kClient]);
                break;
            case Inbox::Kind::kEnd:
                // What was to go out before the end goes first (a withheld message's status line).
                if (flush[kClient]) pipe_.Flush(kClient);
                if (flush[kServer]) pipe_.Flush(kServer);
                owner_.CloseNow(std::string(bytes, p.size));
                break;
            case Inbox::Kind::kEndAfterFlush: owner_.CloseAfterFlush(std::string(bytes, p.size)); break;
            case Inbox::Kind::kFlush: pipe_.Flush(side); break;
            case Inbox::Kind::kCallDone: callDone = true; break;
        }
        // A keep-alive thread's send goes at once, and with it what the call queued before.
        if (p.now) flush[side] = true;
    }
    draining_.Clear();
    if (!inCall_) flush[kClient] = flush[kServer] = true;  // posted after the call's end
    if (flush[kClient]) pipe_.Flush(kClient);
    if (flush[kServer]) pipe_.Flush(kServer);
    if (callDone) CallDone();
}

void SessionController::PassToClient(const char* data, size_t size, CommandGate::Source source, bool& flush) {
    if (pipe_.Closed(kClient)) return;
    CommandGate::ReplyEvent event = CommandGate::ReplyEvent::kNone;
    pipe_.QueueWith(kClient, [&](std::string& queue) {
        if (!gated_) {
            queue.append(data, size);
            return;
        }
        // The gate writes what the client is to get straight into the queue.
        event = gate_.ToClient(std::string_view(data, size), queue, source);
    });
    if (const uint64_t dropped = gate_.TakeUnsolicited(); dropped != 0) unsolicited_.fetch_add(dropped);
    if (event == CommandGate::ReplyEvent::kNone) return;
    if (!inCall_) ArmTimeOut();
    const bool quiet = inbox_.Locked([this] {
        awaiting_ = gate_.Waiting();
        // Stopping, and the last reply under way is queued whole: the proxy may end the session.
        if (!holding_ || quietReported_ || awaiting_) return false;
        quietReported_ = true;
        return true;
    });
    if (quiet && context_.quiet) {
        asio::post(context_.io, [context = &context_, id = id_] { context->quiet(id); });
    }
    if (const uint32_t retrievals = gate_.TakeRetrievalsEnded(); retrievals != 0) {
        // The message is whole: it goes now, while the plug-in still deletes its
        // spool file and the retrieval is logged, not after.
        flush = true;
        for (uint32_t i = 0; pump_ && i < retrievals; ++i) pump_->ReplyEnded();
    }
    // The client's idle time runs from the end of the reply it waited for, however long that took.
    lastClientData_ = Clock::now();
    // Held client bytes may go on now: after the call, or at once when none runs.
    if (!inCall_ && gate_.Held() > 0) asio::post(io_, [this, keep = owner_.Keep()] { Pump(); });
}

}  // namespace host
