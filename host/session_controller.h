// The open conversation of one connection, when the plug-in takes it: the plug-in's
// pump, the command gate in front of it, the calls into it and what they post back, and
// the conversation's time-outs.
//
// Data goes one way: server bytes from the pipe go to the pump (FromServer); what the
// plug-in sends the client passes the gate (PassToClient) into the pipe's queue towards
// the client. Client bytes go to the gate (FromClient), whose command lines go to the
// pump one at a time; what the plug-in sends the server goes to the pipe's other queue.
//
// Threads. The connection's loop owns everything here but the inbox. A call that may
// scan (a retrieval's server chunk, see MayScan) runs on the shared CallPool, one at a
// time and in the order of the bytes, so a long scan never stops the loop: time-outs
// fire and keep-alive lines go out meanwhile. Every other call, and every pending
// step, is played on the loop itself. Whatever the pump says (a send from the call or
// from a keep-alive thread, an end, the call's own end) is posted to the inbox in call
// order; the loop drains it in that order. The inbox's lock is the only one another
// thread takes.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/call_pool.h"
#include "host/command_gate.h"
#include "host/config.h"
#include "host/connection_phase.h"
#include "host/duplex_pipe.h"
#include "host/host_clock.h"
#include "host/host_services.h"
#include "host/inbox.h"
#include "host/plugin_api.h"
#include "host/plugin_pump.h"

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

class SessionController final : private PluginPump::Sink, private ScanSink {
public:
    using Side = DuplexPipe::Side;

    // What the session needs of its connection (on the loop).
    class Owner {
    public:
        virtual std::shared_ptr<void> Keep() = 0;  // held by every handler; from any thread
        virtual ConnectionPhase CurrentPhase() const = 0;
        virtual void BeginClientStarttls() = 0;  // the gate accepted STLS: its +OK is queued
        virtual void MaybeStartClientTls() = 0;  // once that +OK is out
        virtual void CloseNow(const std::string& reason) = 0;
        virtual void CloseAfterFlush(const std::string& reason) = 0;
        virtual void ArmReads() = 0;

    protected:
        ~Owner() = default;
    };

    // How a connection at rest ends politely: the plug-in's session plays it (after
    // KyphDisconnectAllSessions), or the connection sends the same lines itself, for a
    // time when that call would reach deliveries in progress on other connections.
    enum class Farewell {
        kPlugin,
        kOwn
    };

    SessionController(Owner& owner, ConnectionContext& context, uint32_t id, const Config& config, asio::io_context& io,
                      DuplexPipe& pipe, CommandGate::Options gate, std::chrono::steady_clock::time_point accepted);

    // The plug-in is offered the connection; false when it has no session for it (the
    // connection closes).
    bool Open(const asio::ip::tcp::endpoint& client, const asio::ip::tcp::endpoint& local, uint16_t listenPort);
    // The plug-in took the connection: replies pass the gate, bytes go through the pump.
    bool Gated() const noexcept { return gated_; }
    void FromClient(const char* data, size_t size);
    void FromServer(const char* data, size_t size);
    // Bytes came from `side`.
    void Heard(Side side);
    // Any byte either way.
    void Active() { lastActivity_ = HostClock::now(); }
    // The session's part of the flow control.
    bool MayRead(Side side) const noexcept;
    // Room again towards a peer: a step, or the next command, may go on.
    void Room() { Pump(); }
    // Bytes went out to the client.
    void WrittenToClient();
    bool InCall() const noexcept { return inCall_; }
    // The client's stream is TLS now (after STLS).
    void Secured() noexcept { gate_.Secured(); }
    // To the pipe's queue, written unless a call is under way (its sends go out together
    // when it ends).
    void Enqueue(Side side, const char* data, size_t size);

    // The proxy stops: no further command goes on (any thread). True when a reply is in
    // progress; `quiet` then tells when it has reached the client whole.
    bool Hold();
    void Shutdown(Farewell farewell);
    // The conversation's time-out: armed for when the earliest deadline is due, and
    // again wherever one may have come earlier (a command goes on, a call ends).
    void ArmTimeOut();
    // The connection has closed; Finish lets the session go once no call is left: joins
    // its keep-alive threads, then the proxy hears that the connection has ended.
    void Closed();
    void Finish();

private:
    using Clock = HostClock;
    using Phase = ConnectionPhase;
    static constexpr Side kClient = DuplexPipe::kClient;
    static constexpr Side kServer = DuplexPipe::kServer;

    // ScanSink, on the call's thread inside KyphScanData.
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
    // The loop: what Drain took, in order.
    void Play();
    // The loop: runs `job` (a call into the pump) on the call pool; the loop hears of
    // its end through the inbox.
    void Call(std::function<void()> job);
    void CallDone();
    // The loop: runs `job`, a call into the pump that cannot scan, on this thread, then
    // what it posted.
    template <typename F>
    void CallHere(const F& job);
    // A call with a server chunk may scan only while a retrieval's reply is under way
    // (the plug-in holds the message and scans it as it ends): only such a call goes to
    // the pool. A client command and a pending step never scan.
    bool MayScan() const noexcept { return gate_.RetrievalAwaited(); }
    // A pending step may scan only while a retrieval's reply has not begun to reach the
    // client: once it has, the plug-in has its message whole and scanned, and delivers it.
    bool StepMayScan() const noexcept { return gate_.RetrievalUnstarted(); }
    // The largest message a quick scanner scans on the loop.
    static constexpr size_t kQuickScanBytes = 256 * 1024;
    // The chunk, with the server's bytes before it, holds the end of a multi-line reply.
    // Keeps its last bytes for the next.
    bool MayEndAMessage(std::string_view chunk);
    void PassToClient(const char* data, size_t size, CommandGate::Source source, bool& flush);
    // Plays pending steps and sends the next command, as room allows.
    void Pump();
    // Logs and counts the server bytes the gate dropped since the last report: once
    // per stretch, when the next command goes on or the connection closes.
    void ReportUnsolicited();
    void TimedOut(ConversationDeadline::Cause cause);
    bool Closing() const;

    Owner& owner_;
    ConnectionContext& context_;
    const uint32_t id_;
    const Config& config_;
    asio::io_context& io_;
    DuplexPipe& pipe_;
    const std::shared_ptr<CallPool::Lane> lane_ = std::make_shared<CallPool::Lane>();
    DeadlineTimer idleTimer_;                             // the conversation's time-outs
    std::optional<HostClock::time_point> timerArmedFor_;  // idleTimer_'s wait under way, due then

    // The loop.
    const std::chrono::steady_clock::time_point accepted_;
    std::chrono::steady_clock::time_point lastActivity_;    // any byte either way
    std::chrono::steady_clock::time_point lastClientData_;  // bytes from the client
    std::chrono::steady_clock::time_point lastServerData_;  // bytes from the server, or a command to it
    bool pumping_ = false;
    bool inCall_ = false;               // a call runs; a pool call's end is posted
    bool callHere_ = false;             // a call runs on this loop, inside the plug-in
    bool closedInCall_ = false;         // the connection closed meanwhile: Closed and Finish wait for its end
    std::string callData_;              // the server chunk of the pool's call under way
    bool quickScan_ = false;            // the call on the loop may scan, quickly
    std::array<char, 4> serverTail_{};  // the server's last bytes given to the plug-in
    size_t serverTailSize_ = 0;
    bool callServerBytes_ = false;               // the pool's call under way has server bytes to go before a scan
    std::optional<Farewell> shutdownAfterCall_;  // asked for while a call ran
    Inbox::Batch draining_;                      // taken from inbox_, in the order it came
    ConnectionInfo info_{};
    std::string clientText_, upstreamText_;
    std::u16string program_;
    std::unique_ptr<PluginPump> pump_;
    bool gated_ = false;
    CommandGate gate_;
    // Server bytes the gate or the plug-in dropped, not yet reported.
    std::atomic<uint64_t> unsolicited_{0};

    // The one lock another thread takes is the inbox's; what the proxy's Hold needs is under it.
    Inbox inbox_;
    bool holding_ = false;  // the proxy stops: no command goes on
    bool quietReported_ = false;
    bool awaiting_ = false;  // gated, and the gate awaits a reply
};

}  // namespace host
