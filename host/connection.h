// One proxied POP3 connection: the client's socket, the upstream server's socket
// and, when the plug-in takes the connection, its session.
//
// Threads. Each connection has its own thread running its own io_context: socket
// I/O, timers and every plug-in call for the connection happen there, one at a
// time and in the order of the bytes, with no hand-off between threads on the way
// of a message. A scan inside KyphScanData may take seconds and stalls only this
// connection. The plug-in's sends (from a call on the connection's thread, or from
// its keep-alive threads) go into one queue per direction under a lock, so that
// each direction keeps the order of the sends. The queues are written with writes
// that never wait (the sockets are non-blocking); when a socket takes no more, the
// connection waits for it to become writable. What a call sends is written when
// the call returns, so that the pieces of a delivery go out together, or when the
// call's scan is about to start (BeforeScan). While the connection's thread is
// inside a call it runs no I/O, so a keep-alive thread writes the queue itself,
// and a long scan cannot keep a peer waiting for bytes.
//
// Flow control. A direction is read again only when the queue it feeds is below
// kHighWater; while the plug-in has a step pending (a send with KYPH_STEP_PENDING)
// the connection calls it with kind 3, one step each time both queues have room,
// and reads nothing from the server. Memory per connection stays bounded whatever
// the peers do.
//
// One command at a time. The plug-in follows one command and its reply at a time, so
// the client's bytes reach it through a CommandGate: the next command line waits
// until the reply to the previous one has reached the client whole.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/command_gate.h"
#include "host/config.h"
#include "host/plugin_api.h"
#include "host/retrieval.h"

namespace host {

// What the connections of one proxy share.
struct ConnectionContext {
    asio::io_context& io;
    PluginApi plugin;
    // Called once, on `io`, when the connection has ended and freed its session.
    std::function<void(uint32_t id)> ended;
};

class Connection {
public:
    static constexpr size_t kReadSize = 64 * 1024;
    static constexpr size_t kHighWater = 256 * 1024;
    // Pending steps that send nothing before the session is given up as stuck.
    static constexpr int kMaxEmptySteps = 1000;

    // `io` is the connection's own, which `client` was accepted on; nothing else runs it.
    // The configuration in force when the client came stays in force for the connection.
    Connection(ConnectionContext& context, uint32_t id, std::shared_ptr<asio::io_context> io,
               asio::ip::tcp::socket client, uint16_t listenPort, std::shared_ptr<const Config> config);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    uint32_t Id() const noexcept { return id_; }
    // Starts the connection's thread: it connects the upstream server, then offers
    // the connection to the plug-in.
    void Start();
    // After KyphDisconnectAllSessions: let the session play its polite shutdown now.
    void Shutdown();
    // Ends the connection at once; from any thread.
    void Close(const std::string& reason);
    // A scan for this connection is about to start (on the connection's thread, inside
    // KyphScanData): what the call has sent so far goes out now, not after the scan.
    void BeforeScan();
    // A scan for this connection finished (on the connection's thread, inside KyphScanData).
    void OnScanReport(const ScanReport& report);
    // Joins the connection's thread; called after `ended`.
    void Join();

private:
    enum Side { kClient = 0, kServer = 1 };
    static Side Other(Side s) { return s == kClient ? kServer : kClient; }

    struct Outbound {
        std::string bytes;     // queued; the first `sent` of them are written already
        size_t sent = 0;
        uint64_t written = 0;
        bool closed = false;
        bool waiting = false;  // a wait for the socket to take more is armed
        bool wake = false;     // a Flush is posted for bytes from another thread
        size_t Queued() const noexcept { return bytes.size() - sent; }
    };

    static int32_t SendThunk(uint64_t user, int32_t direction, const void* data, uint32_t length,
                             int32_t keepAlive, int32_t step);
    int32_t PluginSend(int32_t direction, const void* data, uint32_t length, int32_t keepAlive,
                       int32_t step) noexcept;

    // Any thread. `append` adds to the queue, under its lock.
    template <typename Append>
    void EnqueueWith(Side side, Append&& append);
    void Enqueue(Side side, const char* data, size_t size);
    // Bytes towards the client of a session, through the gate's reply side.
    void ToClient(const char* data, size_t size);
    bool Closing() const { return closing_.load(); }

    // The connection's thread.
    void Run();
    void ConnectUpstream();
    void Connect(const std::vector<asio::ip::tcp::endpoint>& endpoints);
    void Connected();
    void Refuse(const std::string& greeting, const std::string& reason);
    void Open();
    void ReadMore(Side side);
    void OnRead(Side side, const asio::error_code& ec, size_t size);
    // Writes what the socket takes now, without waiting; under mutex_. False when bytes are left.
    bool WriteQueued(Side side, asio::error_code& failure);
    void Flush(Side side);
    void OnWritable(Side side, const asio::error_code& ec);
    bool HasRoom(Side side);
    void ArmReads();
    void Pump();
    void CheckIdle();
    void CloseNow(const std::string& reason);
    void CloseAfterFlush(const std::string& reason);
    void MaybeFinishDrain();
    void OnShutdown();
    int32_t CallPlugin(int32_t kind, const char* data, size_t size);
    void Act(int32_t result, int32_t kind, const char* data, size_t size);
    void HandleAbort(int32_t kind, const char* data, size_t size);
    void RememberServerLine(const char* data, size_t size);
    // What the log must know of a command line that goes on.
    void Note(const CommandGate::Command& command);
    // True when the send is part of a message over the limit that policy withholds.
    bool WithholdOverLimit();
    asio::ip::tcp::socket& Socket(Side side) { return side == kClient ? client_ : server_; }

    ConnectionContext& context_;
    const uint32_t id_;
    const uint16_t listenPort_;
    const std::shared_ptr<const Config> config_;
    // Declared before every I/O object: it must outlive them.
    const std::shared_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::ip::tcp::socket client_;
    asio::ip::tcp::socket server_;
    std::unique_ptr<asio::ip::tcp::resolver> resolver_;  // only for an upstream given by name
    asio::steady_timer connectTimer_;
    asio::steady_timer idleTimer_;
    asio::steady_timer drainTimer_;
    asio::ip::tcp::endpoint clientPeer_, clientLocal_;
    std::vector<char> readBuffer_[2];
    std::mutex threadMutex_;  // thread_ between Start and Join
    std::thread thread_;
    std::thread::id threadId_;  // set before the thread runs anything

    // The connection's thread.
    bool closed_ = false;
    bool draining_ = false;
    bool reading_[2] = {false, false};
    bool pumping_ = false;
    std::chrono::steady_clock::time_point lastActivity_;
    std::chrono::steady_clock::time_point started_;
    std::string closeReason_;
    void* session_ = nullptr;
    ConnectionInfo info_{};
    std::string clientText_, upstreamText_;
    std::u16string program_;
    std::string serverLineHead_;  // the start of the server line in progress
    int emptySteps_ = 0;           // pending steps in a row that sent nothing
    bool shutdownAsked_ = false;   // the session plays its polite shutdown

    // The gate of a session; taken before mutex_, so that what the gate lets through
    // is queued in the order it judged it. The reply side is fed by every sender
    // towards the client, the keep-alive threads included.
    std::mutex gateMutex_;
    CommandGate gate_;
    std::atomic<bool> gated_{false}; // the connection has a session

    std::mutex mutex_;   // the outbound queues and the sockets' writing side
    Outbound out_[2];    // indexed by the side the bytes go to; under mutex_
    bool inCall_ = false;  // the connection's thread is inside a plug-in call; under mutex_

    std::atomic<bool> pendingStep_{false};
    std::atomic<bool> finalNotice_{false};
    std::atomic<bool> poisoned_{false};
    std::atomic<bool> closing_{false};  // Close or CloseAfterFlush asked
    std::atomic<uint64_t> pluginBytes_{0};
    RetrievalTracker tracker_;
};

}  // namespace host
