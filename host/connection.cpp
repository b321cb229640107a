#include "host/connection.h"

#include <asio/post.hpp>

#include "host/log.h"
#include "host/metrics.h"

namespace host {
namespace {

using Clock = HostClock;
using asio::ip::tcp;
constexpr DuplexPipe::Side kClient = DuplexPipe::kClient;
constexpr DuplexPipe::Side kServer = DuplexPipe::kServer;

constexpr auto kConnectTimeout = std::chrono::seconds(30);
// A server that did not answer an opening step in time; the login time gets the same
// reply, as the wait was for the server then too.
constexpr std::string_view kServerLate = "-ERR upstream server did not answer in time\r\n";
constexpr auto kFlushTimeout = std::chrono::seconds(10);
// How long a load balancer may take to send its PROXY header; it sends it at once.
constexpr auto kProxyHeaderTimeout = std::chrono::seconds(10);

std::string EndpointText(const tcp::endpoint& e) { return HostPort{e.address().to_string(), e.port()}.Text(); }

tcp::endpoint Peer(const tcp::socket& socket, bool remote) {
    asio::error_code ignored;
    return remote ? socket.remote_endpoint(ignored) : socket.local_endpoint(ignored);
}

}  // namespace

Connection::Connection(ConnectionContext& context, uint32_t id, asio::io_context& io, tcp::socket client,
                       ConnectionSetup setup, std::shared_ptr<const Config> config)
    : context_(context),
      id_(id),
      setup_(std::move(setup)),
      config_(std::move(config)),
      io_(io),
      drainTimer_(io_),
      clientPeer_(Peer(client, true)),
      clientLocal_(Peer(client, false)),
      phases_(static_cast<PhaseTimer::Owner&>(*this), io_, id_,
              setup_.proxyProtocol ? Phase::kProxyHeader
              : setup_.clientTls   ? Phase::kClientHandshake
                                   : Phase::kConnecting,
              OpeningLimits{std::chrono::seconds(config_->loginTimeoutSeconds),
                            std::chrono::seconds(config_->serverTimeoutSeconds), kProxyHeaderTimeout, kConnectTimeout}),
      pipe_(static_cast<DuplexPipe::Owner&>(*this), std::move(client)),
      upstream_(static_cast<UpstreamConnector::Owner&>(*this), io_, config_->upstream),
      session_(static_cast<SessionController::Owner&>(*this), context, id, *config_, io_, pipe_,
               CommandGate::Options{config_->top == TopPolicy::Refuse, setup_.serverTls != nullptr && !setup_.clientTls,
                                    config_->pipelining == PipeliningPolicy::On},
               phases_.Accepted()) {}

Connection::~Connection() = default;

void Connection::Start() {
    asio::post(io_, [this, self = shared_from_this()] {
        phases_.Arm();
        session_.ArmTimeOut();
        if (setup_.proxyProtocol) ReadProxyHeader();
        else Admitted();
    });
}

void Connection::Shutdown(Farewell farewell) {
    asio::post(io_, [this, self = shared_from_this(), farewell] { session_.Shutdown(farewell); });
}

void Connection::Close(const std::string& reason) {
    asio::post(io_, [this, self = shared_from_this(), reason] { CloseNow(reason); });
}

// ---- the phases and their deadlines ----------------------------------------------

void Connection::PhaseTimedOut(const PhaseDeadline& deadline) {
    const bool upstream = UpstreamPhase(phases_.Current());
    LogLine line("timeout");
    line.Add("conn", id_)
        .Add("phase", PhaseName(phases_.Current()))
        .Add("deadline", CauseName(deadline.cause))
        .Add("seconds", static_cast<uint64_t>(deadline.limit.count()))
        .Add("client", EndpointText(clientPeer_));
    if (upstream) line.Add("upstream", config_->upstream.Text());
    Log(LogLevel::Warn, std::move(line));
    if (phases_.Current() == Phase::kProxyHeader) {
        // Whichever limit ended it, the connection never had a valid header.
        RefuseProxyHeader("no header in time", "no PROXY header in time");
        return;
    }
    Metrics::Get().Refused(deadline.cause == PhaseDeadline::Cause::kServer ? "upstream" : "login-timeout");
    const std::string reason = std::string(PhaseName(phases_.Current())) + " timed out";
    if (!upstream) {
        CloseNow(reason);  // a load balancer, or a client inside its TLS handshake: no reply it could read
        return;
    }
    // The client's side is plain, or TLS past its handshake: it hears why.
    Enqueue(kClient, kServerLate.data(), kServerLate.size());
    CloseAfterFlush(reason);
}

// ---- the opening ------------------------------------------------------------------

void Connection::ReadProxyHeader() {
    if (!proxyHeader_) proxyHeader_.emplace();
    tcp::socket& socket = pipe_.StreamOf(kClient).Socket();
    const ProxyHeaderStage::Step step = proxyHeader_->Read(socket);
    switch (step.status) {
        case ProxyHeaderStage::Step::Status::kWait:
            socket.async_wait(tcp::socket::wait_read, [this, self = shared_from_this()](const asio::error_code& ec) {
                if (!ec && !Ended()) ReadProxyHeader();
            });
            return;
        case ProxyHeaderStage::Step::Status::kFailed: CloseNow(step.reason); return;
        case ProxyHeaderStage::Step::Status::kInvalid: RefuseProxyHeader(step.reason, "no valid PROXY header"); return;
        case ProxyHeaderStage::Step::Status::kDone: break;
    }
    if (step.present) {
        clientPeer_ = step.source;
        clientLocal_ = step.destination;
    }
    proxyHeader_.reset();
    Admitted();
}

void Connection::RefuseProxyHeader(const std::string& detail, const std::string& reason) {
    Log(LogLevel::Warn, LogLine("refused")
                            .Add("conn", id_)
                            .Add("client", EndpointText(clientPeer_))
                            .Add("reason", "proxy-header")
                            .Add("detail", detail));
    Metrics::Get().Refused("proxy-header");
    CloseNow(reason);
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
        phases_.Enter(Phase::kClientHandshake);
        StartTls(kClient, setup_.serverTls, {});
    } else {
        ConnectUpstream();
    }
}

void Connection::ConnectUpstream() {
    // The phase's deadline closes the connection, which cancels the lookup and the connect.
    phases_.Enter(Phase::kConnecting);
    upstream_.Connect();
}

void Connection::Connected(tcp::socket server) {
    asio::error_code ignored;
    server.set_option(tcp::no_delay(true), ignored);
    pipe_.StreamOf(kClient).Socket().set_option(tcp::no_delay(true), ignored);
    pipe_.Attach(kServer, MakeTcpStream(std::move(server)));
    session_.Active();
    if (setup_.upstreamTls == nullptr) {
        AwaitGreeting();
    } else if (config_->upstreamTls == UpstreamTls::Implicit) {
        StartTls(kServer, setup_.upstreamTls, config_->UpstreamPeerName());
    } else {
        // The greeting, CAPA and STLS first; nothing reaches the client or the plug-in meanwhile.
        phases_.Enter(Phase::kUpstreamStarttls);
        upstream_.BeginDialog();
        pipe_.ReadMore(kServer);
    }
}

void Connection::Refuse(const std::string& reply, const std::string& event, const std::string& reason) {
    Metrics::Get().Refused("upstream");
    Log(LogLevel::Warn, LogLine(event)
                            .Add("conn", id_)
                            .Add("side", "server")
                            .Add("upstream", config_->upstream.Text())
                            .Add("reason", reason));
    if (phases_.Current() == Phase::kClientHandshake) {
        CloseNow(event);  // the client cannot read a reply yet
        return;
    }
    Enqueue(kClient, reply.data(), reply.size());
    CloseAfterFlush(event);
}

void Connection::StartTls(Side side, const std::shared_ptr<TlsContext>& tls, const std::string& peerName) {
    if (side == kClient && phases_.Current() != Phase::kClientHandshake) phases_.Enter(Phase::kClientStarttls);
    if (side == kServer) phases_.Enter(Phase::kUpstreamHandshake);
    pipe_.StartTls(side, *tls, peerName);
}

void Connection::Handshaken(Side side) {
    Log(LogLevel::Info, LogLine("tls")
                            .Add("conn", id_)
                            .Add("side", DuplexPipe::Name(side))
                            .Add("protocol", pipe_.StreamOf(side).Describe()));
    session_.Active();
    if (side == kServer) {
        if (config_->upstreamInsecure) {
            Log(LogLevel::Warn,
                LogLine("upstream-insecure").Add("conn", id_).Add("reason", "certificate not verified"));
        }
        if (!upstream_.HoldsGreeting()) AwaitGreeting();
        else Open();  // the greeting came before STLS
        return;
    }
    if (phases_.Current() == Phase::kClientHandshake) {
        ConnectUpstream();
        return;
    }
    session_.Secured();
    phases_.Enter(Phase::kOpen);
    ArmReads();
}

void Connection::HandshakeFailed(Side side, const std::string& reason) {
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

void Connection::AwaitGreeting() {
    // The plug-in is offered the connection once the server has spoken, so a server that
    // never greets is judged by the greeting's own deadline.
    phases_.Enter(Phase::kUpstreamGreeting);
    pipe_.ReadMore(kServer);
}

void Connection::Open() {
    phases_.Enter(Phase::kOpen);
    if (!session_.Open(clientPeer_, clientLocal_, setup_.listenPort)) {
        CloseNow("no plug-in session");
        return;
    }
    if (upstream_.HoldsGreeting()) {
        // The greeting held during the server's STLS arrives now, as if just sent.
        const std::string greeting = upstream_.TakeGreeting();
        Received(kServer, greeting.data(), greeting.size());
        if (Closing()) return;
    }
    ArmReads();
    session_.ArmTimeOut();
}

void Connection::OnStarttlsReply(const char* data, size_t size) {
    const pop3::StartTlsDialog::Step step = upstream_.Feed(data, size);
    if (!step.error.empty()) {
        Refuse("-ERR upstream server cannot be reached securely\r\n", "tls-failed", step.error);
        return;
    }
    if (!step.send.empty()) Enqueue(kServer, step.send.data(), step.send.size());
    if (!step.ready) return;
    StartTls(kServer, setup_.upstreamTls, config_->UpstreamPeerName());
}

// ---- where bytes go ---------------------------------------------------------------

bool Connection::MayRead(Side side) {
    switch (phases_.Current()) {
        case Phase::kOpen: return session_.MayRead(side);
        case Phase::kUpstreamStarttls:
        case Phase::kUpstreamGreeting: return side == kServer;
        default: return false;  // handshakes read through the pipe's handshake; nothing is read while closing
    }
}

void Connection::Received(Side side, const char* data, size_t size) {
    session_.Active();
    session_.Heard(side);
    if (phases_.Current() == Phase::kUpstreamStarttls) {
        OnStarttlsReply(data, size);
        return;
    }
    if (phases_.Current() == Phase::kUpstreamGreeting) {
        upstream_.HoldGreeting(data, size);  // goes on through Open, as if just read
        Open();
        return;
    }
    if (!session_.Gated()) {
        Enqueue(DuplexPipe::Other(side), data, size);  // not the plug-in's: relayed as it is
        return;
    }
    if (side == kClient) session_.FromClient(data, size);
    else session_.FromServer(data, size);
}

void Connection::Flushed(Side side, bool wrote) {
    if (wrote) session_.Active();
    if (wrote && side == kClient) session_.WrittenToClient();
    if (phases_.Current() == Phase::kDraining) MaybeFinishDrain();
}

void Connection::Writable(Side side) {
    if (phases_.Current() == Phase::kDraining) return;
    if (phases_.Current() == Phase::kClientStarttls && side == kClient) MaybeStartClientTls();
    session_.Room();  // room again: a step, or a read, may go on
    ArmReads();
}

void Connection::ArmReads() {
    if (Closing()) return;
    pipe_.ReadBoth();
}

void Connection::MaybeStartClientTls() {
    if (pipe_.Queued(kClient) != 0) return;  // the +OK first, in plain text
    if (pipe_.ReadWaiting(kClient)) {
        // A read wait on the plain socket is in the way of the swap: let it end first.
        pipe_.CancelReadWait(kClient);
        asio::post(io_, [this, self = shared_from_this()] {
            if (phases_.Current() == Phase::kClientStarttls) MaybeStartClientTls();
        });
        return;
    }
    StartTls(kClient, setup_.serverTls, {});
}

// ---- the close ----------------------------------------------------------------------

void Connection::CloseAfterFlush(const std::string& reason) {
    if (Closing()) return;
    phases_.Enter(Phase::kDraining);
    closeReason_ = reason;
    drainTimer_.expires_after(kFlushTimeout);
    drainTimer_.async_wait([this, self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) CloseNow(closeReason_ + " (flush timed out)");
    });
    pipe_.Flush(kClient);
    pipe_.Flush(kServer);
    MaybeFinishDrain();
}

void Connection::MaybeFinishDrain() {
    if (phases_.Current() != Phase::kDraining) return;
    if (pipe_.Queued(kClient) != 0 || pipe_.Queued(kServer) != 0) return;
    CloseNow(closeReason_);
}

void Connection::CloseNow(const std::string& reason) {
    if (phases_.Current() == Phase::kClosed) return;
    phases_.Enter(Phase::kClosed);
    if (context_.closing) context_.closing(id_);
    const uint64_t written[2] = {pipe_.Written(kClient), pipe_.Written(kServer)};
    pipe_.Close();
    upstream_.Cancel();
    phases_.Cancel();
    drainTimer_.cancel();
    session_.Closed();
    if (admitted_ && context_.release) context_.release(clientPeer_.address());
    admitted_ = false;
    Log(LogLevel::Info,
        LogLine("close")
            .Add("conn", id_)
            .Add("reason", reason)
            .Add("duration_ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - phases_.Accepted()).count())
            .Add("c2s", written[kServer])
            .Add("s2c", written[kClient])
            .Add("phase", PhaseName(phases_.Stage()))
            .Add("client", EndpointText(clientPeer_)));
    session_.Finish();
}

}  // namespace host
