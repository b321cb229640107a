// One proxied POP3 connection, put together from its pieces:
//
//   ProxyHeaderStage   the load balancer's PROXY header, read before anything else
//   DuplexPipe         the client's and the server's streams, their queues, flow control
//   UpstreamConnector  resolve, connect, and the STLS dialog towards the server
//   SessionController  the open conversation: the plug-in's pump, the command gate, the
//                      calls and what they post, the conversation's time-outs
//
// The connection itself walks the phases (connection_phase.h) from the accept to the
// close, each with its deadline, and says where bytes go: server stream -> pump ->
// gate -> client stream, and the client's commands the other way.
//
// One owner. The connection's event loop is the only thread that touches its streams,
// queues, gate, timers and phase; a call that may scan runs on the CallPool and posts
// what it does to the session's inbox (session_controller.h).
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/config.h"
#include "host/connection_phase.h"
#include "host/duplex_pipe.h"
#include "host/host_clock.h"
#include "host/phase_timer.h"
#include "host/proxy_header_stage.h"
#include "host/session_controller.h"
#include "host/tls.h"
#include "host/upstream_connector.h"

namespace host {

// How the client came, and what TLS the connection may use.
struct ConnectionSetup {
    uint16_t listenPort = 0;
    bool clientTls = false;                   // implicit TLS from the client's first byte
    bool proxyProtocol = false;               // a PROXY protocol header comes before anything
    std::shared_ptr<TlsContext> serverTls;    // the proxy's certificate: implicit TLS and STLS
    std::shared_ptr<TlsContext> upstreamTls;  // towards the server; null: plain
};

class Connection final : public std::enable_shared_from_this<Connection>,
                         private DuplexPipe::Owner,
                         private UpstreamConnector::Owner,
                         private SessionController::Owner,
                         private PhaseTimer::Owner {
public:
    static constexpr size_t kReadSize = DuplexPipe::kReadSize;
    static constexpr size_t kHighWater = DuplexPipe::kHighWater;

    // `io` is the loop `client` was accepted on, run by one thread, which owns the
    // connection from now on. Made by make_shared: every handler holds the connection.
    // The configuration in force when the client came stays in force for the connection.
    Connection(ConnectionContext& context, uint32_t id, asio::io_context& io, asio::ip::tcp::socket client,
               ConnectionSetup setup, std::shared_ptr<const Config> config);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    uint32_t Id() const noexcept { return id_; }
    // Starts the connection on its loop: the PROXY header if one comes, the client's
    // handshake if it speaks TLS, the upstream server, then the plug-in is offered the
    // connection.
    void Start();
    // The proxy stops: no further command goes on (any thread). True when a reply is in
    // progress; `quiet` then tells when it has reached the client whole.
    bool Hold() { return session_.Hold(); }
    using Farewell = SessionController::Farewell;
    void Shutdown(Farewell farewell);
    // Ends the connection at once; from any thread.
    void Close(const std::string& reason);

private:
    using Side = DuplexPipe::Side;
    using Phase = ConnectionPhase;

    // Shared by the pieces' owner interfaces.
    std::shared_ptr<void> Keep() override { return shared_from_this(); }
    bool Ended() const override { return phases_.Current() == Phase::kClosed; }
    Phase CurrentPhase() const override { return phases_.Current(); }

    // DuplexPipe::Owner.
    bool MayRead(Side side) override;
    void Received(Side side, const char* data, size_t size) override;
    void ReadEnded(Side, const std::string& reason) override { CloseAfterFlush(reason); }
    void Flushed(Side side, bool wrote) override;
    void WriteFailed(Side, const std::string& reason) override { CloseNow(reason); }
    void Writable(Side side) override;
    void Handshaken(Side side) override;
    void HandshakeFailed(Side side, const std::string& reason) override;

    // UpstreamConnector::Owner.
    void Connected(asio::ip::tcp::socket server) override;
    void Unreachable(const std::string& event, const std::string& reason) override {
        Refuse("-ERR upstream server unavailable\r\n", event, reason);
    }

    // SessionController::Owner.
    void BeginClientStarttls() override { phases_.Enter(Phase::kClientStarttls); }
    void MaybeStartClientTls() override;
    void CloseNow(const std::string& reason) override;
    void CloseAfterFlush(const std::string& reason) override;
    void ArmReads() override;

    // PhaseTimer::Owner.
    void PhaseTimedOut(const PhaseDeadline& deadline) override;

    void ReadProxyHeader();
    void RefuseProxyHeader(const std::string& detail, const std::string& reason);
    // The client's address is known: counted against its limit, then the connection goes on.
    void Admitted();
    void ConnectUpstream();
    void AwaitGreeting();
    void Refuse(const std::string& reply, const std::string& event, const std::string& reason);
    void Open();
    void StartTls(Side side, const std::shared_ptr<TlsContext>& tls, const std::string& peerName);
    void OnStarttlsReply(const char* data, size_t size);
    void Enqueue(Side side, const char* data, size_t size) { session_.Enqueue(side, data, size); }
    void MaybeFinishDrain();
    bool Closing() const noexcept {
        return phases_.Current() == Phase::kDraining || phases_.Current() == Phase::kClosed;
    }

    ConnectionContext& context_;
    const uint32_t id_;
    const ConnectionSetup setup_;
    const std::shared_ptr<const Config> config_;
    asio::io_context& io_;  // the connection's loop
    DeadlineTimer drainTimer_;
    asio::ip::tcp::endpoint clientPeer_, clientLocal_;

    // The connection's loop.
    PhaseTimer phases_;
    bool admitted_ = false;  // counted against the per-address limit
    std::string closeReason_;
    std::optional<ProxyHeaderStage> proxyHeader_;  // while the PROXY header comes in
    DuplexPipe pipe_;
    UpstreamConnector upstream_;
    SessionController session_;
};

}  // namespace host
