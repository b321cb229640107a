#include "host/connection.h"

#include <asio/connect.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <cassert>
#include <exception>

#include "host/event_loops.h"
#include "host/log.h"
#include "host/metrics.h"
#include "host/proxy_header_stage.h"
#include "host/platform/process.h"
#include "host/utf.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using Status = IoResult::Status;

constexpr auto kConnectTimeout = std::chrono::seconds(30);
// A server that did not answer an opening step in time; the login time gets the same
// reply, as the wait was for the server then too.
constexpr std::string_view kServerLate = "-ERR upstream server did not answer in time\r\n";
constexpr auto kFlushTimeout = std::chrono::seconds(10);
// Reads in a row on one side before the other side's events get their turn.
constexpr int kReadBurst = 16;

// How long a load balancer may take to send its PROXY header; it sends it at once.
constexpr auto kProxyHeaderTimeout = std::chrono::seconds(10);

// The connection whose call this thread is running, if any: its sends are the call's,
// any other send is a keep-alive thread's.
thread_local const void* tCallOf = nullptr;
// That call runs on the connection's loop, which drains what it posts itself.
thread_local bool tCallHere = false;

std::string EndpointText(const tcp::endpoint& e) { return HostPort{e.address().to_string(), e.port()}.Text(); }

}  // namespace

Connection::Connection(ConnectionContext& context, uint32_t id, asio::io_context& io, tcp::socket client,
                       ConnectionSetup setup, std::shared_ptr<const Config> config)
    : context_(context),
      id_(id),
      setup_(std::move(setup)),
      config_(std::move(config)),
      io_(io),
      phaseTimer_(io_),
      idleTimer_(io_),
      drainTimer_(io_),
      phase_(setup_.proxyProtocol ? Phase::kProxyHeader
             : setup_.clientTls   ? Phase::kClientHandshake
                                  : Phase::kConnecting),
      stage_(phase_),
      gate_(CommandGate::Options{config_->top == TopPolicy::Refuse, setup_.serverTls != nullptr && !setup_.clientTls}) {
    asio::error_code ignored;
    clientPeer_ = client.remote_endpoint(ignored);
    clientLocal_ = client.local_endpoint(ignored);
    streams_[kClient] = MakeTcpStream(std::move(client));
}

Connection::~Connection() = default;

void Connection::Start() {
    started_ = Clock::now();
    lastActivity_ = lastClientData_ = lastServerData_ = started_;
    phaseBegan_ = started_;
    asio::post(io_, [this, self = shared_from_this()] {
        ArmPhaseDeadline();
        ArmTimeOut();
        if (setup_.proxyProtocol) ReadProxyHeader(kClient);
        else Admitted();
    });
}

bool Connection::Hold() {
    return inbox_.Locked([this] {
        holding_ = true;
        // Not yet the plug-in's (still connecting, say), or relayed as it is: nothing to wait for.
        quietReported_ = !awaiting_;
        return !quietReported_;
    });
}

void Connection::Shutdown(Farewell farewell) {
    asio::post(io_, [this, self = shared_from_this(), farewell] { OnShutdown(farewell); });
}

void Connection::Close(const std::string& reason) {
    asio::post(io_, [this, self = shared_from_this(), reason] { CloseNow(reason); });
}

void Connection::ScanStarts() {
    // Only a call that may scan goes to the pool (MayScan): one here would stall every
    // connection of this loop for the scan's length.
    assert(!EventLoops::OnLoopThread() && "a scan on a loop thread");
    // What the plug-in sent the server goes now: a scan may take long. The client's
    // bytes (the status line, as a rule) wait for the call's end or the first
    // keep-alive text and go out in one write with them: one wake of the client
    // for a small message, not two, at the cost of seeing the status line only
    // when the scan ends or the client's keep-alive begins.
    if (callServerBytes_) Post(Inbox::Kind::kFlush, kServer, nullptr, 0);
}

void Connection::ScanEnded(const ScanReport& report) {
    // The message is withheld and the connection ends before its first byte: the
    // status line still goes, so the client sees a reply cut short, not none.
    if (report.failClosed) Post(Inbox::Kind::kFlush, kClient, nullptr, 0);
    if (pump_) pump_->Scanned(report);
}

void Connection::SetPhase(Phase phase) {
    if (phase == phase_) return;
    if (LogEnabled(LogLevel::Debug)) {
        Log(LogLevel::Debug,
            LogLine("phase").Add("conn", id_).Add("from", PhaseName(phase_)).Add("to", PhaseName(phase)));
    }
    phase_ = phase;
    if (phase != Phase::kDraining && phase != Phase::kClosed) stage_ = phase;
    phaseBegan_ = Clock::now();
    ArmPhaseDeadline();
}

void Connection::ArmPhaseDeadline() {
    const OpeningLimits limits{std::chrono::seconds(config_->loginTimeoutSeconds),
                               std::chrono::seconds(config_->serverTimeoutSeconds), kProxyHeaderTimeout,
                               kConnectTimeout};
    const std::optional<PhaseDeadline> deadline = DeadlineOf(phase_, started_, phaseBegan_, limits);
    if (!deadline) {
        phaseTimer_.cancel();
        return;
    }
    phaseTimer_.expires_at(deadline->at);
    phaseTimer_.async_wait(
        [this, self = shared_from_this(), phase = phase_, d = *deadline](const asio::error_code& ec) {
            if (!ec && phase_ == phase) PhaseTimedOut(d);
        });
}

void Connection::PhaseTimedOut(const PhaseDeadline& deadline) {
    const bool upstream = UpstreamPhase(phase_);
    LogLine line("timeout");
    line.Add("conn", id_)
        .Add("phase", PhaseName(phase_))
        .Add("deadline", CauseName(deadline.cause))
        .Add("seconds", static_cast<uint64_t>(deadline.limit.count()))
        .Add("client", EndpointText(clientPeer_));
    if (upstream) line.Add("upstream", config_->upstream.Text());
    Log(LogLevel::Warn, std::move(line));
    if (phase_ == Phase::kProxyHeader) {
        // Whichever limit ended it, the connection never had a valid header.
        Log(LogLevel::Warn, LogLine("refused")
                                .Add("conn", id_)
                                .Add("client", EndpointText(clientPeer_))
                                .Add("reason", "proxy-header")
                                .Add("detail", "no header in time"));
        Metrics::Get().Refused("proxy-header");
        CloseNow("no PROXY header in time");
        return;
    }
    Metrics::Get().Refused(deadline.cause == PhaseDeadline::Cause::kServer ? "upstream" : "login-timeout");
    const std::string reason = std::string(PhaseName(phase_)) + " timed out";
    if (!upstream) {
        CloseNow(reason);  // a load balancer, or a client inside its TLS handshake: no reply it could read
        return;
    }
    // The client's side is plain, or TLS past its handshake: it hears why.
    Enqueue(kClient, kServerLate.data(), kServerLate.size());
    CloseAfterFlush(reason);
}

// ---- the connection's thread ----------------------------------------------------

void Connection::Finish() {
    // Behind the call under way, if any: the session first, joining its keep-alive
    // threads, which may still be posting through the pump until it is freed.
    context_.calls.Submit(lane_, [this] {
        if (pump_) pump_->Free();
        asio::post(context_.io, [context = &context_, id = id_] { context->ended(id); });
    });
}

void Connection::ReadProxyHeader(Side) {
    if (!proxyHeader_) proxyHeader_.emplace();
    const ProxyHeaderStage::Step step = proxyHeader_->Read(streams_[kClient]->Socket());
    switch (step.status) {
        case ProxyHeaderStage::Step::Status::kWait:
            Wait(kClient, Status::kWantRead, &Connection::ReadProxyHeader);
            return;
        case ProxyHeaderStage::Step::Status::kFailed: CloseNow(step.reason); return;
        case ProxyHeaderStage::Step::Status::kInvalid:
            Log(LogLevel::Warn, LogLine("refused")
                                    .Add("conn", id_)
                                    .Add("client", EndpointText(clientPeer_))
                                    .Add("reason", "proxy-header")
                                    .Add("detail", step.reason));
            Metrics::Get().Refused("proxy-header");
            CloseNow("no valid PROXY header");
            return;
        case ProxyHeaderStage::Step::Status::kDone: break;
    }
    if (step.present) {
        clientPeer_ = step.source;
        clientLocal_ = step.destination;
    }
    proxyHeader_.reset();
    Admitted();
}

void Connection::Admitted() {
    if (context_.admit && !context_.admit(clientPeer_.address())) {
        Log(LogLevel::Warn, LogLine("refused")
                                .Add("conn", id_)
                                .Add("client", EndpointText(clientPeer_))
                                .Add("reason", "per-ip-limit")
                                .Add("limit", config_->maxConnectionsPerIp));
        Metrics::Get().Refused("per-ip-limit");
        if (setup_.clientTls) {
            CloseNow("too many connections from the client's address");  // it cannot read a reply in plain text
            return;
        }
        static const std::string kBusy = "-ERR too many connections from your address, try again later\r\n";
        Enqueue(kClient, kBusy.data(), kBusy.size());
        CloseAfterFlush("too many connections from the client's address");
        return;
    }
    admitted_ = true;
    if (setup_.clientTls) {
        SetPhase(Phase::kClientHandshake);
        StartTls(kClient, setup_.serverTls, {});
    } else {
        ConnectUpstream();
    }
}

void Connection::ConnectUpstream() {
    // The phase's deadline closes the connection, which cancels the lookup and the connect.
    SetPhase(Phase::kConnecting);
    connecting_ = std::make_unique<tcp::socket>(io_);
    asio::error_code notAddress;
    const asio::ip::address address = asio::ip::make_address(config_->upstream.host, notAddress);
    if (!notAddress) {
        // An address needs no lookup, and no resolver thread.
        Connect({tcp::endpoint(address, config_->upstream.port)});
        return;
    }
    resolver_ = std::make_unique<tcp::resolver>(io_);
    resolver_->async_resolve(
        config_->upstream.host, std::to_string(config_->upstream.port),
        [this, self = shared_from_this()](const asio::error_code& ec, const tcp::resolver::results_type& found) {
            if (Closing()) return;
            if (ec) {
                Refuse("-ERR upstream server unavailable\r\n", "upstream-failed", "resolve: " + ec.message());
                return;
            }
            std::vector<tcp::endpoint> endpoints;
            for (const auto& entry : found) endpoints.push_back(entry.endpoint());
            Connect(endpoints);
        });
}

void Connection::Connect(const std::vector<tcp::endpoint>& endpoints) {
    asio::async_connect(
        *connecting_, endpoints, [this, self = shared_from_this()](const asio::error_code& ec, const tcp::endpoint&) {
            if (Closing()) return;
            if (ec) {
                Refuse("-ERR upstream server unavailable\r\n", "upstream-failed", "connect: " + ec.message());
                return;
            }
            tcp::socket server = std::move(*connecting_);
            connecting_.reset();
            Connected(std::move(server));
        });
}

void Connection::Connected(tcp::socket server) {
    asio::error_code ignored;
    server.set_option(tcp::no_delay(true), ignored);
    streams_[kClient]->Socket().set_option(tcp::no_delay(true), ignored);
    streams_[kServer] = MakeTcpStream(std::move(server));
    lastActivity_ = Clock::now();
    if (setup_.upstreamTls == nullptr) {
        AwaitGreeting();
    } else if (config_->upstreamTls == UpstreamTls::Implicit) {
        StartTls(kServer, setup_.upstreamTls, config_->UpstreamPeerName());
    } else {
        // The greeting, CAPA and STLS first; nothing reaches the client or the plug-in meanwhile.
        SetPhase(Phase::kUpstreamStarttls);
        upstreamDialog_.emplace();
        ReadMore(kServer);
    }
}

void Connection::Refuse(const std::string& reply, const std::string& event, const std::string& reason) {
    Metrics::Get().Refused("upstream");
    Log(LogLevel::Warn, LogLine(event)
                            .Add("conn", id_)
                            .Add("side", "server")
                            .Add("upstream", config_->upstream.Text())
                            .Add("reason", reason));
    if (phase_ == Phase::kClientHandshake) {
        CloseNow(event);  // the client cannot read a reply yet
        return;
    }
    Enqueue(kClient, reply.data(), reply.size());
    CloseAfterFlush(event);
}

void Connection::StartTls(Side side, const std::shared_ptr<TlsContext>& tls, const std::string& peerName) {
    if (side == kClient && phase_ != Phase::kClientHandshake) SetPhase(Phase::kClientStarttls);
    if (side == kServer) SetPhase(Phase::kUpstreamHandshake);
    // No wait is armed on a plain stream that is given up: its reads stopped first.
    streams_[side] = tls->Wrap(streams_[side]->Release(), peerName);
    Handshake(side);
}

void Connection::Handshake(Side side) {
    const IoResult r = streams_[side]->Handshake();
    switch (r.status) {
        case Status::kDone: HandshakeDone(side); return;
        case Status::kWantRead:
        case Status::kWantWrite: Wait(side, r.status, &Connection::Handshake); return;
        case Status::kClosed:
        case Status::kError: break;
    }
    const std::string reason = r.status == Status::kClosed ? std::string("closed during the handshake") : r.error;
    if (side == kServer) {
        Refuse("-ERR upstream server cannot be reached securely\r\n", "tls-failed", reason);
        return;
    }
    Log(LogLevel::Warn, LogLine("tls-failed")
                            .Add("conn", id_)
                            .Add("side", "client")
                            .Add("client", EndpointText(clientPeer_))
                            .Add("reason", reason));
    CloseNow("client TLS handshake failed");
}

void Connection::HandshakeDone(Side side) {
    Log(LogLevel::Info,
        LogLine("tls").Add("conn", id_).Add("side", Name(side)).Add("protocol", streams_[side]->Describe()));
    lastActivity_ = Clock::now();
    if (side == kServer) {
        if (config_->upstreamInsecure) {
            Log(LogLevel::Warn,
                LogLine("upstream-insecure").Add("conn", id_).Add("reason", "certificate not verified"));
        }
        if (heldGreeting_.empty()) AwaitGreeting();
        else Open();  // the greeting came before STLS
        return;
    }
    if (phase_ == Phase::kClientHandshake) {
        ConnectUpstream();
        return;
    }
    gate_.Secured();
    SetPhase(Phase::kOpen);
    ArmReads();
}

void Connection::AwaitGreeting() {
    // The plug-in is offered the connection once the server has spoken, so a server that
    // never greets is judged by the greeting's own deadline.
    SetPhase(Phase::kUpstreamGreeting);
    ReadMore(kServer);
}

void Connection::Open() {
    SetPhase(Phase::kOpen);
    // The lookup walks the system's connection tables, which can take long: only a
    // filter entry that names a program needs it.
    const auto filters = config_->EffectiveFilters();
    if (std::any_of(filters.begin(), filters.end(), [](const FilterRule& r) { return !r.program.empty(); })) {
        program_ = Utf8ToUtf16(host_os::ProgramOfPeer(clientPeer_, clientLocal_));
    }
    clientText_ = EndpointText(clientPeer_);
    upstreamText_ = config_->upstream.Text();
    info_ = ConnectionInfo{};
    info_.value0 = static_cast<int32_t>(id_);  // comes back in every ScanInfo of the session
    info_.value1 = setup_.listenPort;
    info_.value2 = clientPeer_.port();
    info_.port = setup_.listenPort;
    info_.name1 = clientText_.c_str();
    info_.name2 = upstreamText_.c_str();
    info_.processName = program_.empty() ? nullptr : program_.c_str();
    pump_ = std::make_unique<PluginPump>(context_.plugin, static_cast<PluginPump::Sink&>(*this),
                                         static_cast<ScanSink*>(this), id_, *config_, &wire_);
    const PluginPump::Offer offer = pump_->Open(info_);
    if (offer == PluginPump::Offer::kFailed) {
        Log(LogLevel::Error, LogLine("plugin-session-failed").Add("conn", id_));
        CloseNow("no plug-in session");
        return;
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
    if (!heldGreeting_.empty()) {
        // The greeting held during the server's STLS arrives now, as if just sent.
        const std::string greeting = std::move(heldGreeting_);
        heldGreeting_.clear();
        OnData(kServer, greeting.data(), greeting.size());
        if (Closing()) return;
    }
    ArmReads();
    ArmTimeOut();
}

bool Connection::CanRead(Side side) {
    // Nothing is read while a call is under way: its chunk is still the plug-in's.
    if (readWait_[side] || !streams_[side] || inCall_) return false;
    switch (phase_) {
        case Phase::kOpen: break;
        case Phase::kUpstreamStarttls:
        case Phase::kUpstreamGreeting: return side == kServer;
        default: return false;  // handshakes read through Handshake; nothing is read while closing
    }
    if (side == kClient) return HasRoom(kServer);
    // The server is not read while the plug-in has a step to play.
    return !(pump_ && pump_->StepPending()) && HasRoom(kClient);
}

void Connection::ReadMore(Side side) {
    // What a read brings may lead back here (through the pump and ArmReads); the loop
    // below looks again after each chunk, so a nested call has nothing to add, and
    // the stack stays flat however many chunks a stream holds.
    if (inRead_[side]) return;
    inRead_[side] = true;
    ReadBurst(side);
    inRead_[side] = false;
}

void Connection::ReadBurst(Side side) {
    for (int burst = 0; burst < kReadBurst; ++burst) {
        if (!CanRead(side)) return;
        // One buffer per loop thread: what a read brings is taken (judged, queued or
        // copied for a call) before the next read on this thread. Made on the first
        // read: an array in static thread storage would be set up on every thread of the
        // process, the plug-in's and the call pool's too, 64 KB of resident stack each.
        thread_local std::unique_ptr<std::array<char, kReadSize>> readBufferOfThread;
        if (!readBufferOfThread) readBufferOfThread = std::make_unique<std::array<char, kReadSize>>();
        std::array<char, kReadSize>& readBuffer = *readBufferOfThread;
        const IoResult r = streams_[side]->Read(readBuffer.data(), readBuffer.size());
        const bool buffered = streams_[side]->Buffered();
        switch (r.status) {
            case Status::kDone:
                lastActivity_ = Clock::now();
                OnData(side, readBuffer.data(), r.bytes);
                if (!buffered && r.bytes < readBuffer.size()) {
                    // Most likely nothing more is there: wait rather than ask again.
                    if (CanRead(side)) Wait(side, Status::kWantRead, &Connection::WaitedForRead);
                    return;
                }
                continue;
            case Status::kWantRead:
            case Status::kWantWrite: Wait(side, r.status, &Connection::WaitedForRead); return;
            case Status::kClosed: CloseAfterFlush(std::string(Name(side)) + " closed"); return;
            case Status::kError: CloseAfterFlush(std::string(Name(side)) + " " + r.error); return;
        }
    }
    // The other side's events get their turn; bytes a TLS stream holds need no readiness.
    asio::post(io_, [this, self = shared_from_this(), side] { ReadMore(side); });
}

void Connection::WaitedForRead(Side side) { ReadMore(side); }

void Connection::Wait(Side side, Status want, void (Connection::*then)(Side)) {
    const bool reading = then != &Connection::Handshake;
    if (reading) readWait_[side] = true;
    const auto type = want == Status::kWantWrite ? tcp::socket::wait_write : tcp::socket::wait_read;
    streams_[side]->Socket().async_wait(
        type, [this, self = shared_from_this(), side, then, reading](const asio::error_code& ec) {
            if (reading) readWait_[side] = false;
            if (ec || phase_ == Phase::kClosed) return;
            (this->*then)(side);
        });
}

void Connection::OnData(Side side, const char* data, size_t size) {
    (side == kClient ? lastClientData_ : lastServerData_) = Clock::now();
    if (phase_ == Phase::kUpstreamStarttls) {
        OnStarttlsReply(data, size);
        return;
    }
    if (phase_ == Phase::kUpstreamGreeting) {
        heldGreeting_.assign(data, size);  // goes on through Open, as if just read
        Open();
        return;
    }
    if (!gated_) {
        Enqueue(Other(side), data, size);  // not the plug-in's: relayed as it is
        return;
    }
    if (side == kClient) {
        OnClientData(data, size);
        return;
    }
    if (!MayScan()) {
        // No retrieval is under way: the plug-in forwards or relays, and is quick.
        CallHere([&] { pump_->FromServer(data, size); });
        CallDone();
        return;
    }
    callData_.assign(data, size);  // the read buffer is the loop's again at once
    Call([this] { pump_->FromServer(callData_.data(), callData_.size()); });
}

void Connection::OnClientData(const char* data, size_t size) {
    gate_.FromClient(std::string_view(data, size));
    Pump();
    const size_t held = gate_.Held();
    if (held > CommandGate::kHeldLimit) {
        Log(LogLevel::Warn,
            LogLine("client-flood").Add("conn", id_).Add("held", held).Add("limit", CommandGate::kHeldLimit));
        Metrics::Get().Refused("client-flood");
        CloseNow("client sent too much without reading its replies");
    }
}

void Connection::OnStarttlsReply(const char* data, size_t size) {
    const pop3::StartTlsDialog::Step step = upstreamDialog_->Feed(std::string_view(data, size));
    if (!step.error.empty()) {
        Refuse("-ERR upstream server cannot be reached securely\r\n", "tls-failed", step.error);
        return;
    }
    if (!step.send.empty()) Enqueue(kServer, step.send.data(), step.send.size());
    if (!step.ready) return;
    heldGreeting_ = upstreamDialog_->Greeting();
    upstreamDialog_.reset();
    StartTls(kServer, setup_.upstreamTls, config_->UpstreamPeerName());
}

bool Connection::HasRoom(Side side) { return out_[side].closed || out_[side].Queued() < kHighWater; }

void Connection::ArmReads() {
    if (Closing()) return;
    if (CanRead(kClient)) ReadMore(kClient);
    if (CanRead(kServer)) ReadMore(kServer);
}

void Connection::Pump() {
    if (pumping_ || !pump_ || inCall_) return;
    pumping_ = true;
    while (phase_ == Phase::kOpen && !inCall_ && pump_->Active()) {
        if (pump_->StepPending()) {
            if (!HasRoom(kClient) || !HasRoom(kServer)) {
                Flush(kClient);
                Flush(kServer);
                if (Closing() || !HasRoom(kClient) || !HasRoom(kServer)) break;  // Flushed pumps again
            }
            StepHere();
            continue;
        }
        if (pump_->ShuttingDown()) break;  // the session plays its shutdown; no more commands
        // One command line at a time, each with every step it brings, before the next.
        CommandGate::Command command;
        {
            // Under the lock Hold takes: a command goes on before the proxy holds the
            // connection, or not at all.
            inbox_.Locked([&] {
                if (!holding_) command = gate_.TakeNext();
                awaiting_ = gate_.Waiting();
            });
        }
        if (command.Empty()) break;
        if (!command.answer.empty()) {
            // Answered here: neither the plug-in nor the server sees the line.
            std::string_view why(command.answer);
            why.remove_prefix(command.startTls ? 0 : std::string_view("-ERR ").size());
            why.remove_suffix(std::string_view("\r\n").size());
            Log(LogLevel::Info,
                LogLine(command.startTls ? "starttls" : "command-refused").Add("conn", id_).Add("reply", why));
            Enqueue(kClient, command.answer.data(), command.answer.size());
            if (command.startTls) SetPhase(Phase::kClientStarttls);
            continue;
        }
        lastServerData_ = Clock::now();  // the server's time to answer starts now
        ReportUnsolicited();             // what the server sent before this command is over
        ++repliesAsked_;
        if (command.kind == CommandGate::Command::Kind::kRetrieval) retrievalReply_ = repliesAsked_;
        // A command never scans: its call is played here, and the loop goes on with
        // the steps it brought, or the next command.
        CallHere([&] { pump_->FromClient(command); });
    }
    pumping_ = false;
    Flush(kClient);
    Flush(kServer);
    if (phase_ == Phase::kClientStarttls) MaybeStartClientTls();
    if (!inCall_ && pump_ && pump_->ShuttingDown() && !pump_->StepPending()) CloseAfterFlush("shutdown");
    ArmReads();
    ArmTimeOut();  // what the conversation awaits may have changed
}

void Connection::Call(std::function<void()> job) {
    inCall_ = true;
    callServerBytes_ = out_[kServer].Queued() != 0;
    context_.calls.Submit(lane_, [this, job = std::move(job)] {
        tCallOf = this;
        job();
        tCallOf = nullptr;
        Post(Inbox::Kind::kCallDone, kClient, nullptr, 0);
    });
}

void Connection::StepHere() {
    // A pending step sends on what the plug-in holds (a message read back from its spool
    // file): it never scans, so it runs here rather than costing two thread hops.
    CallHere([this] { pump_->Step(); });
}

template <typename F>
void Connection::CallHere(const F& job) {
    inCall_ = true;
    tCallOf = this;
    tCallHere = true;
    job();
    tCallHere = false;
    tCallOf = nullptr;
    Drain();  // what it posted, in order; written when the pump is done
    inCall_ = false;
    lastActivity_ = Clock::now();
}

void Connection::CallDone() {
    inCall_ = false;
    lastActivity_ = Clock::now();  // a long scan is not idleness
    if (Closing()) {
        Flush(kClient);
        Flush(kServer);
        return;
    }
    if (shutdownAfterCall_) {
        const Farewell farewell = *shutdownAfterCall_;
        shutdownAfterCall_.reset();
        OnShutdown(farewell);
        return;
    }
    Pump();  // the steps it brought, the next command if the reply has ended; the call's sends go out
}

void Connection::MaybeStartClientTls() {
    if (out_[kClient].Queued() != 0) return;  // the +OK first, in plain text
    if (readWait_[kClient]) {
        // A read wait on the plain socket is in the way of the swap: let it end first.
        asio::error_code ignored;
        streams_[kClient]->Socket().cancel(ignored);
        asio::post(io_, [this, self = shared_from_this()] {
            if (phase_ == Phase::kClientStarttls) MaybeStartClientTls();
        });
        return;
    }
    StartTls(kClient, setup_.serverTls, {});
}

IoResult::Status Connection::WriteQueued(Side side, std::string& failure) {
    Outbound& o = out_[side];
    Status status = Status::kDone;
    while (o.sent < o.bytes.size()) {
        const IoResult r = streams_[side]->Write(o.bytes.data() + o.sent, o.bytes.size() - o.sent);
        if (!r.Ok()) {
            status = r.status;
            if (r.status == Status::kError || r.status == Status::kClosed) {
                failure = r.status == Status::kClosed ? std::string("closed") : r.error;
            }
            break;
        }
        o.sent += r.bytes;
        o.written += r.bytes;
        (side == kClient ? wire_.toClient : wire_.toServer).written.fetch_add(r.bytes);
    }
    if (o.sent == o.bytes.size()) {
        o.bytes.clear();  // keeps its capacity for the next bytes
        o.sent = 0;
        return Status::kDone;
    }
    // Written bytes are dropped once they are half the buffer: each byte moves at most once.
    if (o.sent * 2 >= o.bytes.size()) {
        o.bytes.erase(0, o.sent);
        o.sent = 0;
    }
    return status;
}

void Connection::Flush(Side side) {
    std::string failure;
    Status wait = Status::kDone;
    bool wrote = false;
    tcp::socket* socket = nullptr;
    Outbound& o = out_[side];
    if (o.closed || o.Queued() == 0 || !streams_[side]) return;
    const uint64_t before = o.written;
    const Status status = WriteQueued(side, failure);
    if ((status == Status::kWantWrite || status == Status::kWantRead) && !o.waiting) {
        o.waiting = true;
        wait = status;
        socket = &streams_[side]->Socket();
    }
    wrote = o.written != before;
    if (!failure.empty()) {
        CloseNow(std::string(Name(side)) + " write failed: " + failure);
        return;
    }
    if (wrote) lastActivity_ = Clock::now();
    if (wrote && side == kClient && pump_) pump_->Written();  // a retrieval's line may wait for these bytes
    if (socket != nullptr) {
        socket->async_wait(wait == Status::kWantRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                           [this, self = shared_from_this(), side](const asio::error_code& ec) {
                               out_[side].waiting = false;
                               if (phase_ == Phase::kClosed) return;
                               if (ec) {
                                   if (ec != asio::error::operation_aborted) {
                                       CloseNow(std::string(Name(side)) + " write failed: " + ec.message());
                                   }
                                   return;
                               }
                               Flushed(side);
                           });
    }
    if (phase_ == Phase::kDraining) MaybeFinishDrain();
}

void Connection::Flushed(Side side) {
    Flush(side);
    if (phase_ == Phase::kDraining) return;
    if (phase_ == Phase::kClientStarttls && side == kClient) MaybeStartClientTls();
    Pump();  // room again: a step, or a read, may go on
    ArmReads();
}

void Connection::ReportUnsolicited() {
    const uint64_t dropped = unsolicited_.exchange(0);
    if (dropped == 0) return;
    Metrics::Get().ServerUnsolicited(dropped);
    Log(LogLevel::Warn, LogLine("server-unsolicited").Add("conn", id_).Add("bytes", dropped).Add("action", "dropped"));
}

void Connection::ArmTimeOut() {
    if (phase_ == Phase::kClosed) return;
    ConversationState state;
    state.relayed = !gated_;
    state.loggedIn = gate_.LoggedIn();
    state.awaiting = gate_.Waiting();
    state.pluginBusy = inCall_ || (pump_ && pump_->StepPending());
    state.accepted = started_;
    state.lastActivity = lastActivity_;
    state.lastClientData = lastClientData_;
    state.lastServerData = lastServerData_;
    const ConversationLimits limits{std::chrono::seconds(config_->loginTimeoutSeconds),
                                    std::chrono::seconds(config_->idleTimeoutSeconds),
                                    std::chrono::seconds(config_->serverTimeoutSeconds)};
    const std::optional<ConversationDeadline> deadline = DeadlineOf(state, limits);
    if (!deadline) {
        idleTimer_.cancel();  // armed again when the plug-in is done
        return;
    }
    if (deadline->at <= Clock::now()) {
        TimedOut(deadline->cause);
        return;
    }
    // Traffic moves the deadline later without touching the timer: when it fires it
    // looks again, and waits on for the deadline as it stands then.
    idleTimer_.expires_at(deadline->at);
    idleTimer_.async_wait([this, self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) ArmTimeOut();
    });
}

void Connection::TimedOut(ConversationDeadline::Cause cause) {
    switch (cause) {
        case ConversationDeadline::Cause::kLogin:
            Metrics::Get().Refused("login-timeout");
            Log(LogLevel::Warn, LogLine("login-timeout")
                                    .Add("conn", id_)
                                    .Add("client", clientText_)
                                    .Add("seconds", config_->loginTimeoutSeconds)
                                    .Add("phase", PhaseName(phase_)));
            CloseNow("no login in time");
            return;
        case ConversationDeadline::Cause::kServer:
            Log(LogLevel::Warn, LogLine("server-timeout")
                                    .Add("conn", id_)
                                    .Add("upstream", upstreamText_)
                                    .Add("seconds", config_->serverTimeoutSeconds)
                                    .Add("phase", PhaseName(phase_)));
            CloseNow("server silent");
            return;
        case ConversationDeadline::Cause::kIdle: CloseNow("idle time-out"); return;
    }
}

void Connection::CloseAfterFlush(const std::string& reason) {
    if (Closing()) return;
    SetPhase(Phase::kDraining);
    closeReason_ = reason;
    drainTimer_.expires_after(kFlushTimeout);
    drainTimer_.async_wait([this, self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) CloseNow(closeReason_ + " (flush timed out)");
    });
    Flush(kClient);
    Flush(kServer);
    MaybeFinishDrain();
}

void Connection::MaybeFinishDrain() {
    if (phase_ != Phase::kDraining) return;
    if (out_[kClient].Queued() != 0 || out_[kServer].Queued() != 0) return;
    CloseNow(closeReason_);
}

void Connection::CloseNow(const std::string& reason) {
    if (phase_ == Phase::kClosed) return;
    SetPhase(Phase::kClosed);
    if (context_.closing) context_.closing(id_);
    for (Outbound& o : out_) {
        o.closed = true;  // nothing posted later is written
        o.bytes.clear();
        o.sent = 0;
    }
    const uint64_t written[2] = {out_[kClient].written, out_[kServer].written};
    for (auto& stream : streams_) {
        if (stream) stream->Close();
    }
    asio::error_code ignored;
    if (resolver_) resolver_->cancel();
    if (connecting_) connecting_->close(ignored);
    phaseTimer_.cancel();
    idleTimer_.cancel();
    drainTimer_.cancel();
    // A call under way still belongs to the retrieval: it is told of the close after it.
    if (pump_ && !inCall_) pump_->Closed();
    else if (pump_) context_.calls.Submit(lane_, [this] { pump_->Closed(); });
    ReportUnsolicited();
    if (admitted_ && context_.release) context_.release(clientPeer_.address());
    admitted_ = false;
    Log(LogLevel::Info,
        LogLine("close")
            .Add("conn", id_)
            .Add("reason", reason)
            .Add("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count())
            .Add("c2s", written[kServer])
            .Add("s2c", written[kClient])
            .Add("phase", PhaseName(stage_))
            .Add("client", EndpointText(clientPeer_)));
    Finish();
}

void Connection::OnShutdown(Farewell farewell) {
    if (Closing()) return;
    if (inCall_) {
        shutdownAfterCall_ = farewell;  // the call's sends first
        return;
    }
    if (phase_ == Phase::kClientStarttls) {
        CloseNow("shutdown");  // the client's TLS handshake is under way: a plain line would not reach it
        return;
    }
    static const std::string kBye = "-ERR Server Unavailable\r\n";
    if (!pump_ || !pump_->Active()) {
        // Not yet open, or not the plug-in's: nothing to play.
        if (phase_ == Phase::kOpen) Enqueue(kClient, kBye.data(), kBye.size());
        CloseAfterFlush("shutdown");
        return;
    }
    if (farewell == Farewell::kOwn) {
        // The session's own two lines, sent here: no reply is in progress and no command
        // goes on any more, so the session has nothing to stop or discard first.
        static const std::string kQuit = "RSET\r\nQUIT\r\n";
        Enqueue(kServer, kQuit.data(), kQuit.size());
        Enqueue(kClient, kBye.data(), kBye.size());
        CloseAfterFlush("shutdown");
        return;
    }
    // Then the steps as room allows, then the flush and the close.
    Call([this] { pump_->Shutdown(); });
}

// ---- what the calls post ----------------------------------------------------------

void Connection::ToServer(const char* data, size_t size) { Post(Inbox::Kind::kToServer, kServer, data, size); }

void Connection::ToClient(const char* data, size_t size, CommandGate::Source source) {
    Post(Inbox::Kind::kToClient, kClient, data, size, source);
}

void Connection::End(const std::string& reason) { Post(Inbox::Kind::kEnd, kClient, reason.data(), reason.size()); }

void Connection::EndAfterFlush(const std::string& reason) {
    Post(Inbox::Kind::kEndAfterFlush, kClient, reason.data(), reason.size());
}

void Connection::Post(Inbox::Kind kind, Side side, const char* data, size_t size, CommandGate::Source source) {
    const bool fromCall = tCallOf == this;
    const bool now = !fromCall && kind != Inbox::Kind::kCallDone;
    bool wake = !fromCall;
    if (fromCall && !tCallHere) {
        // A call on the pool: what it sends is written when it ends, which wakes the loop
        // once, but for what cannot wait: the flush before a scan, and what may end a
        // retrieved message (it goes out while the call still deletes its spool file).
        if (kind == Inbox::Kind::kToServer) callServerBytes_ = true;
        wake = kind == Inbox::Kind::kFlush ||
               (kind == Inbox::Kind::kToClient && std::string_view(data, size).ends_with(".\r\n"));
    }
    if (inbox_.Add(kind, static_cast<uint8_t>(side), static_cast<uint8_t>(source), now, data, size, wake)) {
        asio::post(io_, [this, self = shared_from_this()] { Drain(); });
    }
}

void Connection::Drain() {
    // Nothing below drains again before the batch is done (a call's end, which may
    // play a step here, comes after it).
    inbox_.Take(draining_);
    bool flush[2] = {false, false};
    bool callDone = false;
    for (const Posted& p : draining_.posts) {
        const char* bytes = draining_.bytes.data() + p.offset;
        const Side side = static_cast<Side>(p.side);
        switch (p.kind) {
            case Inbox::Kind::kToServer:
                if (!out_[kServer].closed) {
                    out_[kServer].bytes.append(bytes, p.size);
                    wire_.toServer.queued.fetch_add(p.size);
                }
                break;
            case Inbox::Kind::kToClient:
                PassToClient(bytes, p.size, static_cast<CommandGate::Source>(p.source), flush[kClient]);
                break;
            case Inbox::Kind::kEnd:
                // What was to go out before the end goes first (a withheld message's status line).
                if (flush[kClient]) Flush(kClient);
                if (flush[kServer]) Flush(kServer);
                CloseNow(std::string(bytes, p.size));
                break;
            case Inbox::Kind::kEndAfterFlush: CloseAfterFlush(std::string(bytes, p.size)); break;
            case Inbox::Kind::kFlush: Flush(side); break;
            case Inbox::Kind::kCallDone: callDone = true; break;
        }
        // A keep-alive thread's send goes at once, and with it what the call queued before.
        if (p.now) flush[side] = true;
    }
    draining_.Clear();
    if (!inCall_) flush[kClient] = flush[kServer] = true;  // posted after the call's end
    if (flush[kClient]) Flush(kClient);
    if (flush[kServer]) Flush(kServer);
    if (callDone) CallDone();
}

void Connection::PassToClient(const char* data, size_t size, CommandGate::Source source, bool& flush) {
    Outbound& o = out_[kClient];
    if (o.closed) return;
    const size_t before = o.bytes.size();
    CommandGate::ReplyEvent event = CommandGate::ReplyEvent::kNone;
    if (!gated_) {
        o.bytes.append(data, size);
    } else {
        // The gate writes what the client is to get straight into the queue.
        event = gate_.ToClient(std::string_view(data, size), o.bytes, source);
        if (const uint64_t dropped = gate_.TakeUnsolicited(); dropped != 0) unsolicited_.fetch_add(dropped);
    }
    wire_.toClient.queued.fetch_add(o.bytes.size() - before);
    if (event == CommandGate::ReplyEvent::kNone) return;
    ++repliesEnded_;  // a SASL challenge too: the response line that follows asks for the next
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
    if (event == CommandGate::ReplyEvent::kRetrievalEnded) {
        // The message is whole: it goes now, while the plug-in still deletes its
        // spool file and the retrieval is logged, not after.
        flush = true;
        if (pump_) pump_->ReplyEnded();
    }
    // The client's idle time runs from the end of the reply it waited for, however long that took.
    lastClientData_ = Clock::now();
    // Held client bytes may go on now: after the call, or at once when none runs.
    if (!inCall_ && gate_.Held() > 0) asio::post(io_, [this, self = shared_from_this()] { Pump(); });
}

void Connection::Enqueue(Side side, const char* data, size_t size) {
    Outbound& o = out_[side];
    if (o.closed || size == 0) return;
    o.bytes.append(data, size);
    (side == kClient ? wire_.toClient : wire_.toServer).queued.fetch_add(size);
    if (!inCall_) Flush(side);
}

}  // namespace host
