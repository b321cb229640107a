#include "host/plugin_pump.h"

#include <algorithm>
#include <cerrno>

#include "host/log.h"
#include "host/pop3_conversation.h"

namespace host {
namespace {

const char* ResultName(int32_t result) {
    switch (result) {
        case KYPH_FORWARD: return "forward";
        case KYPH_FINISHED: return "finished";
        case KYPH_HANDLED: return "handled";
        case KYPH_INCOMPLETE: return "incomplete";
        case KYPH_ABORT: return "abort";
        default: return "unknown";
    }
}

}  // namespace

PluginPump::PluginPump(const PluginApi& plugin, Sink& sink, ScanSink* scans, uint32_t connection, const Config& config,
                       const WireCounts* wire)
    : plugin_(plugin),
      sink_(sink),
      scans_(scans),
      connection_(connection),
      overLimit_(config.overLimit),
      tracker_(connection, wire) {}

PluginPump::~PluginPump() { Free(); }

PluginPump::Offer PluginPump::Open(const ConnectionInfo& info) {
    info_ = &info;
    if (plugin_.IsSupport(0, &info, 0, 0) != 0) return Offer::kNotTaken;
    CreateSession();
    return session_ != nullptr ? Offer::kTaken : Offer::kFailed;
}

void PluginPump::CreateSession() {
    // The plug-in opens the session's scan context inside KyphCreateCtx.
    const ScanSinkScope scope(scans_);
    session_ = plugin_.CreateCtx(info_, &PluginPump::SendThunk, reinterpret_cast<uint64_t>(this));
}

void PluginPump::FromClient(const CommandGate::Command& command) {
    switch (command.kind) {
        case CommandGate::Command::Kind::kRetrieval:
            tracker_.Retrieving(command.message, command.topLines, command.topText);
            break;
        case CommandGate::Command::Kind::kHeadersOnly:
            Log(LogLevel::Info, LogLine("unscanned")
                                    .Add("conn", connection_)
                                    .Add("msg", command.message)
                                    .Add("reason", "headers-only")
                                    .Add("command", "top"));
            break;
        case CommandGate::Command::Kind::kOther: break;
    }
    const int32_t result = Call(KYPH_KIND_CLIENT, command.line.data(), command.line.size());
    Act(result, KYPH_KIND_CLIENT, command.line.data(), command.line.size());
}

void PluginPump::FromServer(const char* data, size_t size) {
    const size_t behindEnd = tracker_.ServerBytes(data, size);
    const uint64_t scansBefore = scanCount_;
    const int32_t result = Call(KYPH_KIND_SERVER, data, size);
    // The message ended in this chunk and was scanned in this call: the plug-in spooled
    // it and dropped what followed its terminator, which no reply awaited. (Bytes it
    // forwards or relays meet the command gate, which drops and counts them itself.)
    if (behindEnd != 0 && result == KYPH_HANDLED && scanCount_ != scansBefore) sink_.Unsolicited(behindEnd);
    Act(result, KYPH_KIND_SERVER, data, size);
    RememberServerLine(data, size);
}

void PluginPump::Step() {
    const uint64_t before = sent_.load();
    const int32_t result = Call(KYPH_KIND_PENDING, nullptr, 0);
    Act(result, KYPH_KIND_PENDING, nullptr, 0);
    if (sent_.load() != before) {
        emptySteps_ = 0;
    } else if (++emptySteps_ >= kMaxEmptySteps) {
        Log(LogLevel::Error, LogLine("plugin-stuck").Add("conn", connection_).Add("steps", emptySteps_));
        sink_.End("plug-in steps sent nothing");
    }
}

void PluginPump::Shutdown() {
    shutdownAsked_ = true;
    if (session_ == nullptr) return;
    // The session was marked by KyphDisconnectAllSessions; each call plays one step.
    const int32_t result = Call(KYPH_KIND_PENDING, nullptr, 0);
    Act(result, KYPH_KIND_PENDING, nullptr, 0);
}

void PluginPump::Scanned(const ScanReport& report) {
    ++scanCount_;
    tracker_.Scanned(report);
    if (report.failClosed) withheld_.store(true);
}

void PluginPump::Closed() { tracker_.Closed(); }

void PluginPump::Free() {
    if (session_ == nullptr) return;
    plugin_.FreeContext(session_);
    session_ = nullptr;
}

int32_t PluginPump::Call(int32_t kind, const char* data, size_t size) {
    if (kind != KYPH_KIND_PENDING) emptySteps_ = 0;
    pendingStep_.store(false);
    // What the system says of a failure the plug-in reports during the call (a full
    // spool disk, say) is read from errno by ReportError: nothing older may stand there.
    errno = 0;
    const int32_t result = plugin_.ScanData(session_, data, static_cast<uint32_t>(size), kind);
    if (LogEnabled(LogLevel::Debug)) {
        Log(LogLevel::Debug, LogLine("plugin-call")
                                 .Add("conn", connection_)
                                 .Add("kind", kind)
                                 .Add("bytes", size)
                                 .Add("result", ResultName(result))
                                 .Add("pending", pendingStep_.load()));
    }
    return result;
}

void PluginPump::Act(int32_t result, int32_t kind, const char* data, size_t size) {
    if (withheld_.load()) {
        sink_.End("message withheld: the client is to retry later");
        return;
    }
    switch (result) {
        case KYPH_FORWARD:
        case KYPH_INCOMPLETE:
            if (size == 0) break;
            if (kind == KYPH_KIND_CLIENT) {
                tracker_.SentToServer(size, false);
                sink_.ToServer(data, size);
            } else if (MayReachClient(data, size, false, KYPH_STEP_NONE, false)) {
                sink_.ToClient(data, size, CommandGate::Source::kReply);
            } else {
                sink_.End("message withheld: the client is to retry later");
                return;
            }
            break;
        case KYPH_HANDLED: break;
        case KYPH_FINISHED: sink_.EndAfterFlush("session finished"); break;
        case KYPH_ABORT: Abort(kind, data, size); break;
        default:
            Log(LogLevel::Error, LogLine("plugin-result").Add("conn", connection_).Add("result", result));
            sink_.End("unexpected plug-in result");
            break;
    }
    if (finalNotice_.load()) sink_.EndAfterFlush("polite shutdown");
}

void PluginPump::Abort(int32_t kind, const char* data, size_t size) {
    const std::string head = serverLineHead_ + std::string(data, std::min<size_t>(size, 4));
    if (kind == KYPH_KIND_SERVER && pop3::StatusOf(head) == pop3::Status::kNegative) {
        // The server refused the retrieval: the client hears so, and a fresh session
        // follows the rest of the conversation.
        tracker_.SentToClient(data, size, false, KYPH_STEP_NONE, false);  // the refusal, for the tracker too
        sink_.ToClient(data, size, CommandGate::Source::kReply);
        plugin_.FreeContext(session_);
        CreateSession();
        Log(LogLevel::Warn, LogLine("plugin-abort")
                                .Add("conn", connection_)
                                .Add("cause", "negative-status")
                                .Add("action", session_ != nullptr ? "new-session" : "close"));
        if (session_ == nullptr) sink_.End("no plug-in session");
        return;
    }
    Log(LogLevel::Warn, LogLine("plugin-abort").Add("conn", connection_).Add("kind", kind).Add("action", "close"));
    sink_.End("plug-in aborted the session");
}

void PluginPump::RememberServerLine(const char* data, size_t size) {
    const char* end = data + size;
    const char* last = nullptr;
    for (const char* p = end; p != data; --p) {
        if (p[-1] == '\n') {
            last = p;
            break;
        }
    }
    if (last != nullptr) serverLineHead_.assign(last, std::min<size_t>(4, static_cast<size_t>(end - last)));
    else serverLineHead_.append(data, std::min(size, 4 - std::min<size_t>(4, serverLineHead_.size())));
}

bool PluginPump::MayReachClient(const char* data, size_t size, bool keepAlive, int32_t step, bool byPlugin) {
    // The plug-in delivers a message unscanned only when it is over the limit. From the
    // first byte of such a message (whatever the send, or a forwarded chunk) the policy
    // holds for all of it: with retry-later not a byte goes out, and the connection
    // closes before its end; with pass every byte goes, logged unscanned.
    const bool withhold = overLimit_ == OverLimitPolicy::RetryLater;
    if (tracker_.SentToClient(data, size, keepAlive, step, byPlugin, withhold)) return true;
    withheld_.store(true);
    return false;
}

int32_t PluginPump::SendThunk(uint64_t user, int32_t direction, const void* data, uint32_t length, int32_t keepAlive,
                              int32_t step) {
    return reinterpret_cast<PluginPump*>(user)->Send(direction, data, length, keepAlive, step);
}

int32_t PluginPump::Send(int32_t direction, const void* data, uint32_t length, int32_t keepAlive,
                         int32_t step) noexcept {
    if ((direction != KYPH_TO_SERVER && direction != KYPH_TO_CLIENT) || (length > 0 && data == nullptr)) {
        return -1;
    }
    try {
        if (step == KYPH_STEP_PENDING) pendingStep_.store(true);
        else if (step == KYPH_STEP_LAST) finalNotice_.store(true);
        const char* bytes = static_cast<const char*>(data);
        if (direction == KYPH_TO_CLIENT) {
            if (withheld_.load()) return 0;  // nothing more of this message may reach the client
            if (!MayReachClient(bytes, length, keepAlive != 0, step, true)) return 0;
            sent_.fetch_add(length);
            // Keep-alive texts and the last notice are the plug-in's own and may come
            // while no reply is awaited (the status line of a held message goes with the
            // keep-alive flag too, and only ever while its RETR is awaited). A plain send
            // is a message it delivers, or server bytes it relays (what came behind a
            // message, or after a keep-alive reply it took): those belong to an awaited
            // reply or to none.
            const bool own = keepAlive != 0 || step == KYPH_STEP_LAST;
            sink_.ToClient(bytes, length, own ? CommandGate::Source::kPlugin : CommandGate::Source::kReply);
        } else {
            tracker_.SentToServer(length, keepAlive != 0);
            sent_.fetch_add(length);
            sink_.ToServer(bytes, length);
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace host
