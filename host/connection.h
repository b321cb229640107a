// One proxied POP3 connection: the client's stream, the upstream server's stream and,
// when the plug-in takes the connection, its pump and the command gate in front of it.
//
// Layers. Each side is a Stream (plain TCP or TLS; nothing here knows which once it
// is set up). The connection owns both streams, their outbound queues and the flow
// control between them; the PluginPump owns the plug-in's session and what its
// results mean; the CommandGate keeps the conversation to one command at a time.
//
// One owner. The connection's event loop is the only thread that touches its streams,
// queues, gate, timers and phase. Plug-in calls that may scan (a client command, a
// server chunk) run on the shared CallPool, one at a time in the order of the bytes, so
// a long scan never stops the loop: timers fire and keep-alive lines go out meanwhile.
// A pending step never scans and is played on the loop itself. Whatever the pump says from there (a send from
// the call or from a keep-alive thread, an end, the call's own end) is posted to the
// connection's inbox in call order and wakes the loop once; the loop drains it in that
// order. The inbox's lock is the only one another thread takes.
//
// Flow control. A direction is read again only when the queue it feeds is below
// kHighWater; while the plug-in has a step pending the connection plays one step
// each time both queues have room, and reads nothing from the server. Nothing is read
// while a call is under way.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/call_pool.h"
#include "host/command_gate.h"
#include "host/config.h"
#include "host/inbox.h"
#include "host/connection_phase.h"
#include "host/plugin_api.h"
#include "host/plugin_pump.h"
#include "host/pop3_conversation.h"
#include "host/proxy_header_stage.h"
#include "host/retrieval.h"
#include "host/stream.h"
#include "host/tls.h"

namespace host {

// What the connections of one proxy share.
struct ConnectionContext {
    asio::io_context& io;
    PluginApi plugin;
    // Called once, on `io`, when the connection has ended and freed its session; its
    // handlers may still hold it for a moment after.
    std::function<void(uint32_t id)> ended;
    // Counts a connection from a client address (the real one, behind a load balancer)
    // against the per-address limit: false when it is over. `release` gives it back.
    // Any thread.
    std::function<bool(const asio::ip::address&)> admit;
    std::function<void(const asio::ip::address&)> release;
    // The connection closes (before its sockets do): its slot is free for the next client.
    std::function<void(uint32_t id)> closing;
    // Called on `io` once a connection held by Hold has no reply left in progress.
    std::function<void(uint32_t id)> quiet;
    // Where the plug-in calls run.
    CallPool& calls;
};

// How the client came, and what TLS the connection may use.
struct ConnectionSetup {
    uint16_t listenPort = 0;
    bool clientTls = false;                   // implicit TLS from the client's first byte
    bool proxyProtocol = false;               // a PROXY protocol header comes before anything
    std::shared_ptr<TlsContext> serverTls;    // the proxy's certificate: implicit TLS and STLS
    std::shared_ptr<TlsContext> upstreamTls;  // towards the server; null: plain
};

class Connection final : public std::enable_shared_from_this<Connection>, private PluginPump::Sink, private ScanSink {
public:
    static constexpr size_t kReadSize = 64 * 1024;
    static constexpr size_t kHighWater = 256 * 1024;

    // `io` is the loop `client` was accepted on, run by one thread, which owns the
    // connection from now on. Made by make_shared: every handler holds the connection.
    // The configuration in force when the client came stays in force for the connection.
    Connection(ConnectionContext& context, uint32_t id, asio::io_context& io, asio::ip::tcp::socket client,
               ConnectionSetup setup, std::shared_ptr<const Config> config);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    uint32_t Id() const noexcept { return id_; }
    // Starts the connection on its loop: the client's handshake if it speaks TLS, the
    // upstream server, then the plug-in is offered the connection.
    void Start();
    // The proxy stops: no further command goes on (any thread). True when a reply is in
    // progress; `quiet` then tells when it has reached the client whole.
    bool Hold();
    // How a connection at rest ends politely: the plug-in's session plays it (after
    // KyphDisconnectAllSessions), or the connection sends the same lines itself, for a
    // time when that call would reach deliveries in progress on other connections.
    enum class Farewell {
        kPlugin,
        kOwn
    };
    void Shutdown(Farewell farewell);
    // Ends the connection at once; from any thread.
    void Close(const std::string& reason);

private:
    enum Side {
        kClient = 0,
        kServer = 1
    };
    static Side Other(Side s) { return s == kClient ? kServer : kClient; }
    static const char* Name(Side s) { return s == kClient ? "client" : "server"; }

    // Where the connection stands; changed only through SetPhase (connection_phase.h).
    using Phase = ConnectionPhase;

    struct Outbound {
        std::string bytes;  // queued; the first `sent` of them are written already
        size_t sent = 0;
        uint64_t written = 0;
        bool closed = false;
        bool waiting = false;  // a wait for the stream to take more is armed
        size_t Queued() const noexcept { return bytes.size() - sent; }
    };

    using Posted = Inbox::Post;

    // ScanSink, on the call's thread inside KyphScanData. Before the scan, what the
    // call has sent the server goes out, not after the scan.
    void ScanStarts() override;
    void ScanEnded(const ScanReport& report) override;

    // PluginPump::Sink: on the call's thread or a keep-alive thread; posted.
    void ToServer(const char* data, size_t size) override;
    void ToClient(const char* data, size_t size, CommandGate::Source source) override;
    void End(const std::string& reason) override;
    void EndAfterFlush(const std::string& reason) override;
    void Unsolicited(uint64_t bytes) override { unsolicited_.fetch_add(bytes); }

    // Any thread: appends to the inbox and wakes the loop once.
    void Post(Inbox::Kind kind, Side side, const char* data, size_t size,
              CommandGate::Source source = CommandGate::Source::kReply);
    // The loop: what was posted, in order.
    void Drain();
    // The loop: runs `job` (a call into the pump) on the call pool; the loop hears of
    // its end through the inbox.
    void Call(std::function<void()> job);
    void CallDone();
    // The loop: plays one pending step on this thread.
    void StepHere();
    // The loop: runs `job`, a call into the pump that cannot scan, on this thread, then
    // what it posted.
    template <typename F>
    void CallHere(const F& job);
    // A call with a server chunk may scan only while a retrieval's reply is under way
    // (the plug-in holds the message and scans it as it ends): only such a call goes to
    // the pool. A client command and a pending step never scan.
    bool MayScan() const noexcept { return repliesEnded_ < retrievalReply_; }
    // The session is let go once no call is left: joins its keep-alive threads, then
    // the proxy hears that the connection has ended.
    void Finish();
    // The connection's loop, owning thread: to the outbound queue, written unless a call
    // is under way (its sends go out together when it ends).
    void Enqueue(Side side, const char* data, size_t size);
    void PassToClient(const char* data, size_t size, CommandGate::Source source, bool& flush);

    // The connection's thread.
    void SetPhase(Phase phase);
    // The deadline of the phase just begun, if it has one.
    void ArmPhaseDeadline();
    void PhaseTimedOut(const PhaseDeadline& deadline);
    void ReadProxyHeader(Side);
    // The client's address is known: counted against its limit, then the connection goes on.
    void Admitted();
    void ConnectUpstream();
    void Connect(const std::vector<asio::ip::tcp::endpoint>& endpoints);
    void Connected(asio::ip::tcp::socket server);
    void UpstreamReady();
    void AwaitGreeting();
    void Refuse(const std::string& reply, const std::string& event, const std::string& reason);
    void Open();
    // TLS on a side: wrap its plain stream in place, then drive the handshake.
    void StartTls(Side side, const std::shared_ptr<TlsContext>& tls, const std::string& peerName);
    void Handshake(Side side);
    void HandshakeDone(Side side);
    bool CanRead(Side side);
    void ReadMore(Side side);
    void ReadBurst(Side side);
    void OnData(Side side, const char* data, size_t size);
    void OnClientData(const char* data, size_t size);
    void OnStarttlsReply(const char* data, size_t size);
    void Wait(Side side, IoResult::Status want, void (Connection::*then)(Side));
    void WaitedForRead(Side side);
    // Writes what the stream takes now, without waiting.
    IoResult::Status WriteQueued(Side side, std::string& failure);
    void Flush(Side side);
    void Flushed(Side side);
    bool HasRoom(Side side);
    void ArmReads();
    void Pump();
    // Logs and counts the server bytes the gate dropped since the last report: once
    // per stretch, when the next command goes on or the connection closes.
    void ReportUnsolicited();
    // The conversation's time-out: armed for when the earliest deadline is due, and
    // again wherever one may have come earlier (a command goes on, a call ends).
    void ArmTimeOut();
    void TimedOut(ConversationDeadline::Cause cause);
    void CloseNow(const std::string& reason);
    void CloseAfterFlush(const std::string& reason);
    void MaybeFinishDrain();
    void MaybeStartClientTls();
    void OnShutdown(Farewell farewell);
    bool Closing() const noexcept { return phase_ == Phase::kDraining || phase_ == Phase::kClosed; }
    Stream& StreamOf(Side side) { return *streams_[side]; }

    ConnectionContext& context_;
    const uint32_t id_;
    const ConnectionSetup setup_;
    const std::shared_ptr<const Config> config_;
    asio::io_context& io_;                               // the connection's loop
    std::unique_ptr<asio::ip::tcp::socket> connecting_;  // the server's socket until it is connected
    std::unique_ptr<asio::ip::tcp::resolver> resolver_;  // only for an upstream given by name
    asio::steady_timer phaseTimer_;                      // the opening phase's deadline
    asio::steady_timer idleTimer_;                       // the conversation's time-outs
    asio::steady_timer drainTimer_;
    asio::ip::tcp::endpoint clientPeer_, clientLocal_;
    const std::shared_ptr<CallPool::Lane> lane_ = std::make_shared<CallPool::Lane>();

    // The connection's thread.
    Phase phase_;
    Phase stage_;  // the last phase before draining and closing, for the close line
    std::chrono::steady_clock::time_point phaseBegan_;
    bool readWait_[2] = {false, false};  // a wait to read is armed
    bool inRead_[2] = {false, false};    // ReadMore is on the stack
    bool pumping_ = false;
    bool inCall_ = false;                        // a call is on the pool; its end is posted
    std::string callData_;                       // the server chunk of the call under way
    bool callServerBytes_ = false;               // the pool's call under way has server bytes to go before a scan
    std::optional<Farewell> shutdownAfterCall_;  // asked for while a call ran
    Inbox::Batch draining_;                      // taken from inbox_, in the order it came
    std::chrono::steady_clock::time_point lastActivity_;    // any byte either way
    std::chrono::steady_clock::time_point lastClientData_;  // bytes from the client
    std::chrono::steady_clock::time_point lastServerData_;  // bytes from the server, or a command to it
    std::chrono::steady_clock::time_point started_;
    bool admitted_ = false;  // counted against the per-address limit
    std::string closeReason_;
    ConnectionInfo info_{};
    std::string clientText_, upstreamText_;
    std::u16string program_;
    std::optional<ProxyHeaderStage> proxyHeader_;  // while the PROXY header comes in
    std::optional<pop3::StartTlsDialog> upstreamDialog_;
    std::string heldGreeting_;  // the server's greeting, held during its STLS
    std::unique_ptr<PluginPump> pump_;
    bool gated_ = false;  // the plug-in takes the connection: replies pass the gate
    CommandGate gate_;
    std::unique_ptr<Stream> streams_[2];
    Outbound out_[2];  // indexed by the side the bytes go to
    WireCounts wire_;  // the same bytes, counted for the retrieval lines; read by the pump
    // Server bytes the gate or the plug-in dropped, not yet reported.
    std::atomic<uint64_t> unsolicited_{0};

    // The one lock another thread takes is the inbox's; what the proxy's Hold needs is under it.
    Inbox inbox_;
    bool holding_ = false;  // the proxy stops: no command goes on
    bool quietReported_ = false;
    bool awaiting_ = false;  // gated, and the gate awaits a reply

    // The loop: replies the conversation has asked for (the greeting, then one per
    // command that went on), those that have ended, and the number of the last one a
    // retrieval asked for.
    uint64_t repliesAsked_ = 1;
    uint64_t repliesEnded_ = 0;
    uint64_t retrievalReply_ = 0;
};

}  // namespace host
