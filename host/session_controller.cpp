#include "host/session_controller.h"

#include <asio/post.hpp>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string_view>
#include <tuple>

#include "host/event_loops.h"
#include "host/log.h"
#include "host/metrics.h"
#include "host/platform/process.h"
#include "host/utf.h"

namespace host {
namespace {

// The session whose call this thread is running, if any: its sends are the call's,
// any other send is a keep-alive thread's.
thread_local const void* tCallOf = nullptr;
// That call runs on the connection's loop, which drains what it posts itself.
thread_local bool tCallHere = false;

std::string EndpointText(const asio::ip::tcp::endpoint& e) {
    return HostPort{e.address().to_string(), e.port()}.Text();
}

}  // namespace

SessionController::SessionController(Owner& owner, ConnectionContext& context, uint32_t id, const Config& config,
                                     asio::io_context& io, DuplexPipe& pipe, CommandGate::Options gate,
                                     Clock::time_point accepted)
    : owner_(owner),
      context_(context),
      id_(id),
      config_(config),
      io_(io),
      pipe_(pipe),
      idleTimer_(io),
      accepted_(accepted),
      lastActivity_(accepted),
      lastClientData_(accepted),
      lastServerData_(accepted),
      gate_(gate) {}

bool SessionController::Closing() const {
    const Phase phase = owner_.CurrentPhase();
    return phase == Phase::kDraining || phase == Phase::kClosed;
}

bool SessionController::Open(const asio::ip::tcp::endpoint& client, const asio::ip::tcp::endpoint& local,
                             uint16_t listenPort) {
    // The lookup walks the system's connection tables, which can take long: only a
    // filter entry that names a program needs it.
    const auto filters = config_.EffectiveFilters();
    if (std::any_of(filters.begin(), filters.end(), [](const FilterRule& r) { return !r.program.empty(); })) {
        program_ = Utf8ToUtf16(host_os::ProgramOfPeer(client, local));
    }
    clientText_ = EndpointText(client);
    upstreamText_ = config_.upstream.Text();
    info_ = ConnectionInfo{};
    info_.value0 = static_cast<int32_t>(id_);  // comes back in every ScanInfo of the session
    info_.value1 = listenPort;
    info_.value2 = client.port();
    info_.port = listenPort;
    info_.name1 = clientText_.c_str();
    info_.name2 = upstreamText_.c_str();
    info_.processName = program_.empty() ? nullptr : program_.c_str();
    pump_ = std::make_unique<PluginPump>(context_.plugin, static_cast<PluginPump::Sink&>(*this),
                                         static_cast<ScanSink*>(this), id_, config_, &pipe_.Wire());
    const PluginPump::Offer offer = pump_->Open(info_);
    if (offer == PluginPump::Offer::kFailed) {
        Log(LogLevel::Error, LogLine("plugin-session-failed").Add("conn", id_));
        return false;
    }
    if (offer == PluginPump::Offer::kTaken) {
        gated_ = true;
        inbox_.Locked([this] { awaiting_ = gate_.Waiting(); });  // the greeting
    }
    Log(LogLevel::Info, LogLine("open")
                            .Add("conn", id_)
                            .Add("client", clientText_)
                            .Add("program", program_.empty() ? std::string("-") : Utf16ToUtf8(program_))
                            .Add("upstream", upstreamText_)
                            .Add("scan", offer == PluginPump::Offer::kTaken ? "yes" : "no (not taken by the filter)"));
    return true;
}

void SessionController::Heard(Side side) { (side == kClient ? lastClientData_ : lastServerData_) = Clock::now(); }

bool SessionController::MayRead(Side side) const noexcept {
    // Nothing is read while a call is under way: its chunk is still the plug-in's. The
    // server is not read while the plug-in has a step to play.
    // A client that pipelines more than the gate holds is read more slowly.
    if (inCall_) return false;
    if (side == kClient) return !gated_ || gate_.WantsClientBytes();
    return !(pump_ && pump_->StepPending());
}

void SessionController::WrittenToClient() {
    if (pump_) pump_->Written();  // a retrieval's line may wait for these bytes
}

void SessionController::Enqueue(Side side, const char* data, size_t size) {
    pipe_.Queue(side, data, size);
    if (!inCall_) pipe_.Flush(side);
}

void SessionController::FromClient(const char* data, size_t size) {
    gate_.FromClient(std::string_view(data, size));
    if (gate_.Overlong()) {
        Log(LogLevel::Warn,
            LogLine("client-flood").Add("conn", id_).Add("held", gate_.Held()).Add("limit", CommandGate::kHeldLimit));
        Metrics::Get().Refused("client-flood");
        owner_.CloseNow("client sent a line longer than any command");
        return;
    }
    Pump();
}

bool SessionController::MayEndAMessage(std::string_view chunk) {
    static constexpr std::string_view kEnd = "\r\n.\r\n";
    // A terminator across the chunk's start: the last bytes before it, then its first.
    char seam[2 * std::tuple_size_v<decltype(serverTail_)>];
    std::memcpy(seam, serverTail_.data(), serverTailSize_);
    const size_t head = std::min(chunk.size(), sizeof seam - serverTailSize_);
    if (head != 0) std::memcpy(seam + serverTailSize_, chunk.data(), head);
    const size_t seamSize = serverTailSize_ + head;
    const bool ends = std::string_view(seam, seamSize).find(kEnd) != std::string_view::npos ||
                      chunk.find(kEnd) != std::string_view::npos;
    // The last bytes of all so far, for the next chunk (a short chunk lies whole in the seam).
    serverTailSize_ = std::min(seamSize, serverTail_.size());
    if (chunk.size() >= serverTail_.size()) {
        std::memcpy(serverTail_.data(), chunk.data() + chunk.size() - serverTailSize_, serverTailSize_);
    } else {
        std::memmove(serverTail_.data(), seam + seamSize - serverTailSize_, serverTailSize_);
    }
    return ends;
}

void SessionController::FromServer(const char* data, size_t size) {
    const bool mayEnd = MayEndAMessage(std::string_view(data, size));
    // No retrieval is under way, or the chunk is the middle of the one message the
    // plug-in spools (its status line has reached the client, and the chunk ends no
    // message): the plug-in forwards, relays or spools, and is quick.
    // A small message whole in one chunk, with a quick scanner, is scanned here as well:
    // two thread hops would cost more than its scan.
    const bool quick =
        mayEnd && size <= kQuickScanBytes && gate_.OnlyRetrievalUnstarted() && HostServices::ScansQuickly();
    if (!MayScan() || (!gate_.RetrievalUnstarted() && !mayEnd) || quick) {
        quickScan_ = quick;
        CallHere([&] { pump_->FromServer(data, size); });
        quickScan_ = false;
        CallDone();
        return;
    }
    callData_.assign(data, size);  // the read buffer is the loop's again at once
    Call([this] { pump_->FromServer(callData_.data(), callData_.size()); });
}

// ---- the calls ---------------------------------------------------------------------

void SessionController::Call(std::function<void()> job) {
    inCall_ = true;
    callServerBytes_ = pipe_.Queued(kServer) != 0;
    context_.calls.Submit(lane_, [this, job = std::move(job)] {
        tCallOf = this;
        job();
        tCallOf = nullptr;
        Post(Inbox::Kind::kCallDone, kClient, nullptr, 0);
    });
}

void SessionController::Post(Inbox::Kind kind, Side side, const char* data, size_t size, CommandGate::Source source) {
    const bool fromCall = tCallOf == this;
    const bool now = !fromCall && kind != Inbox::Kind::kCallDone;
    // What may end a retrieved message goes out at once, from either kind of call: the
    // client has it (and sends its next command) while the plug-in still deletes its
    // spool file and the retrieval is logged.
    const bool mayEnd = kind == Inbox::Kind::kToClient && std::string_view(data, size).ends_with(".\r\n");
    bool wake = !fromCall;
    if (fromCall && !tCallHere) {
        // A call on the pool: what it sends is written when it ends, which wakes the loop
        // once, but for what cannot wait: the flush before a scan, and a message's end.
        if (kind == Inbox::Kind::kToServer) callServerBytes_ = true;
        wake = kind == Inbox::Kind::kFlush || mayEnd;
    }
    if (inbox_.Add(kind, static_cast<uint8_t>(side), static_cast<uint8_t>(source), now, data, size, wake)) {
        asio::post(io_, [this, keep = owner_.Keep()] { Drain(); });
    }
    // A call on the loop is in this thread's stack: the drain is played here. An end it
    // asked for waits for the call's end, when the session may go.
    if (fromCall && tCallHere && mayEnd && draining_.posts.empty() && inbox_.TakeSends(draining_)) Play();
}

template <typename F>
void SessionController::CallHere(const F& job) {
    inCall_ = true;
    tCallOf = this;
    tCallHere = true;
    callHere_ = true;
    job();
    callHere_ = false;
    tCallHere = false;
    tCallOf = nullptr;
    Drain();  // what it posted, in order; written when the pump is done
    // A write that failed within the call closed the connection: the session hears of
    // it, and may go, now that the plug-in has returned.
    if (closedInCall_) {
        closedInCall_ = false;
        if (pump_) pump_->Closed();
        Finish();
    }
    inCall_ = false;
    lastActivity_ = Clock::now();
}

void SessionController::CallDone() {
    inCall_ = false;
    lastActivity_ = Clock::now();  // a long scan is not idleness
    if (Closing()) {
        pipe_.Flush(kClient);
        pipe_.Flush(kServer);
        return;
    }
    if (shutdownAfterCall_) {
        const Farewell farewell = *shutdownAfterCall_;
        shutdownAfterCall_.reset();
        Shutdown(farewell);
        return;
    }
    Pump();  // the steps it brought, the next command if the reply has ended; the call's sends go out
}

void SessionController::ScanStarts() {
    // Only a call that may scan goes to the pool (MayScan): one here would stall every
    // connection of this loop for the scan's length.
    assert((quickScan_ || !EventLoops::OnLoopThread()) && "a scan on a loop thread");
    // What the plug-in sent the server goes now: a scan may take long. The client's
    // bytes (the status line, as a rule) wait for the call's end or the first
    // keep-alive text and go out in one write with them: one wake of the client
    // for a small message, not two, at the cost of seeing the status line only
    // when the scan ends or the client's keep-alive begins.
    if (callServerBytes_) Post(Inbox::Kind::kFlush, kServer, nullptr, 0);
}

void SessionController::ScanEnded(const ScanReport& report) {
    // The message is withheld and the connection ends before its first byte: the
    // status line still goes, so the client sees a reply cut short, not none.
    if (report.failClosed) Post(Inbox::Kind::kFlush, kClient, nullptr, 0);
    if (pump_) pump_->Scanned(report);
}

void SessionController::Pump() {
    if (pumping_ || !pump_ || inCall_) return;
    pumping_ = true;
    while (owner_.CurrentPhase() == Phase::kOpen && !inCall_ && pump_->Active()) {
        if (pump_->StepPending()) {
            if (!pipe_.HasRoom(kClient) || !pipe_.HasRoom(kServer)) {
                pipe_.Flush(kClient);
                pipe_.Flush(kServer);
                if (Closing() || !pipe_.HasRoom(kClient) || !pipe_.HasRoom(kServer)) break;  // Room pumps again
            }
            // A pending step sends on what the plug-in holds: the pieces of a message read
            // back from its spool file, which never scan, so they run here rather than
            // costing two thread hops. But a pipelined message's whole reply may wait in
            // the plug-in behind the one it delivers, and a step takes it up and scans it.
            if (StepMayScan()) {
                Call([this] { pump_->Step(); });
                break;
            }
            CallHere([this] { pump_->Step(); });
            continue;
        }
        if (pump_->ShuttingDown()) break;  // the session plays its shutdown; no more commands
        // One command line at a time, each with every step it brings, before the next.
        CommandGate::Command command;
        // Under the lock Hold takes: a command goes on before the proxy holds the
        // connection, or not at all.
        inbox_.Locked([&] {
            if (!holding_) command = gate_.TakeNext();
            awaiting_ = gate_.Waiting();
        });
        if (command.Empty()) break;
        if (!command.answer.empty()) {
            // Answered here: neither the plug-in nor the server sees the line.
            std::string_view why(command.answer);
            why.remove_prefix(command.startTls ? 0 : std::string_view("-ERR ").size());
            why.remove_suffix(std::string_view("\r\n").size());
            Log(LogLevel::Info,
                LogLine(command.startTls ? "starttls" : "command-refused").Add("conn", id_).Add("reply", why));
            Enqueue(kClient, command.answer.data(), command.answer.size());
            if (command.startTls) owner_.BeginClientStarttls();
            continue;
        }
        lastServerData_ = Clock::now();  // the server's time to answer starts now
        ReportUnsolicited();             // what the server sent before this command is over
        // A command never scans: its call is played here, and the loop goes on with
        // the steps it brought, or the next command.
        CallHere([&] { pump_->FromClient(command); });
    }
    pumping_ = false;
    pipe_.Flush(kClient);
    pipe_.Flush(kServer);
    if (owner_.CurrentPhase() == Phase::kClientStarttls) owner_.MaybeStartClientTls();
    if (!inCall_ && pump_ && pump_->ShuttingDown() && !pump_->StepPending()) owner_.CloseAfterFlush("shutdown");
    owner_.ArmReads();
    ArmTimeOut();  // what the conversation awaits may have changed
}

// ---- the end -----------------------------------------------------------------------

bool SessionController::Hold() {
    return inbox_.Locked([this] {
        holding_ = true;
        // Not yet the plug-in's (still connecting, say), or relayed as it is: nothing to wait for.
        quietReported_ = !awaiting_;
        return !quietReported_;
    });
}

void SessionController::Shutdown(Farewell farewell) {
    if (Closing()) return;
    if (inCall_) {
        shutdownAfterCall_ = farewell;  // the call's sends first
        return;
    }
    if (owner_.CurrentPhase() == Phase::kClientStarttls) {
        owner_.CloseNow("shutdown");  // the client's TLS handshake is under way: a plain line would not reach it
        return;
    }
    static const std::string kBye = "-ERR Server Unavailable\r\n";
    if (!pump_ || !pump_->Active()) {
        // Not yet open, or not the plug-in's: nothing to play.
        if (owner_.CurrentPhase() == Phase::kOpen) Enqueue(kClient, kBye.data(), kBye.size());
        owner_.CloseAfterFlush("shutdown");
        return;
    }
    if (farewell == Farewell::kOwn) {
        // The session's own two lines, sent here: no reply is in progress and no command
        // goes on any more, so the session has nothing to stop or discard first.
        static const std::string kQuit = "RSET\r\nQUIT\r\n";
        Enqueue(kServer, kQuit.data(), kQuit.size());
        Enqueue(kClient, kBye.data(), kBye.size());
        owner_.CloseAfterFlush("shutdown");
        return;
    }
    // Then the steps as room allows, then the flush and the close.
    Call([this] { pump_->Shutdown(); });
}

void SessionController::Closed() {
    idleTimer_.cancel();
    if (callHere_) {
        closedInCall_ = true;  // the call on this thread's stack is told, and lets go, at its end
        ReportUnsolicited();
        return;
    }
    // A call under way still belongs to the retrieval: it is told of the close after it.
    if (pump_ && !inCall_) pump_->Closed();
    else if (pump_) context_.calls.Submit(lane_, [this] { pump_->Closed(); });
    ReportUnsolicited();
}

void SessionController::Finish() {
    if (callHere_) return;  // at the call's end (see Closed)
    // Behind the call under way, if any: the session first, joining its keep-alive
    // threads, which may still be posting through the pump until it is freed.
    context_.calls.Submit(lane_, [this] {
        if (pump_) pump_->Free();
        asio::post(context_.io, [context = &context_, id = id_] { context->ended(id); });
    });
}

void SessionController::ReportUnsolicited() {
    const uint64_t dropped = unsolicited_.exchange(0);
    if (dropped == 0) return;
    Metrics::Get().ServerUnsolicited(dropped);
    Log(LogLevel::Warn, LogLine("server-unsolicited").Add("conn", id_).Add("bytes", dropped).Add("action", "dropped"));
}

}  // namespace host
