// One proxied POP3 connection: the client's socket, the upstream server's socket
// and, when the plug-in takes the connection, its session.
//
// Threads. Socket I/O runs on the proxy's io_context, serialised by this
// connection's strand. Every plug-in call for the connection runs on the
// connection's own worker thread, one at a time and in the order of the bytes: a
// scan inside KyphScanData may take seconds and must stall nobody else. The
// plug-in's sends (from the worker, or from its keep-alive threads) go into one
// queue per direction under a lock, so that each direction keeps the order of the
// calls; the strand writes the queues out.
//
// Flow control. A direction is read again only when the worker has finished with
// its last chunk and the queue it feeds is below kHighWater; while the plug-in has a
// step pending (a send with KYPH_STEP_PENDING) the worker calls it with kind 3 and
// reads nothing from the server, waiting for room before each step. Memory per
// connection stays bounded whatever the peers do.
//
// One command at a time. The plug-in follows one command and its reply at a time, so
// the client's bytes reach it through a CommandGate: the next command line waits
// until the reply to the previous one has reached the client whole.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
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
    // Called once, from an io thread, when the connection has ended and freed its session.
    std::function<void(uint32_t id)> ended;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    static constexpr size_t kReadSize = 64 * 1024;
    static constexpr size_t kHighWater = 256 * 1024;
    // Pending steps that send nothing before the session is given up as stuck.
    static constexpr int kMaxEmptySteps = 1000;

    // The configuration in force when the client came stays in force for the connection.
    Connection(ConnectionContext& context, uint32_t id, asio::ip::tcp::socket client,
               uint16_t listenPort, std::shared_ptr<const Config> config);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    uint32_t Id() const noexcept { return id_; }
    // Connects the upstream server, then offers the connection to the plug-in.
    void Start();
    // After KyphDisconnectAllSessions: let the session play its polite shutdown now.
    void Shutdown();
    // Ends the connection at once.
    void Close(const std::string& reason);
    // A scan for this connection finished (on the worker, inside KyphScanData).
    void OnScanReport(const ScanReport& report);
    // Joins the worker; called after `ended`.
    void Join();

private:
    enum Side { kClient = 0, kServer = 1 };
    static Side Other(Side s) { return s == kClient ? kServer : kClient; }

    struct Outbound {
        std::string pending;   // queued, under mutex_
        size_t queued = 0;     // pending plus in flight, under mutex_
        bool writing = false;  // under mutex_
        bool closed = false;   // under mutex_
        std::string inFlight;  // strand only
        uint64_t written = 0;  // strand only
    };

    static int32_t SendThunk(uint64_t user, int32_t direction, const void* data, uint32_t length,
                             int32_t keepAlive, int32_t step);
    int32_t PluginSend(int32_t direction, const void* data, uint32_t length, int32_t keepAlive,
                       int32_t step) noexcept;

    // Strand.
    void ConnectUpstream();
    void Refuse(const std::string& greeting, const std::string& reason);
    void ReadMore(Side side);
    void WriteNext(Side side);
    void CheckIdle();
    void CloseOnStrand(const std::string& reason);
    void MaybeFinishDrain();
    asio::ip::tcp::socket& Socket(Side side) { return side == kClient ? client_ : server_; }

    // Any thread.
    void Enqueue(Side side, const char* data, size_t size);
    // Bytes towards the client of a session, through the gate's reply side.
    void ToClient(const char* data, size_t size);
    void CloseAfterFlush(const std::string& reason);
    void Post(std::function<void()> job);

    // Worker.
    void WorkerLoop();
    void Open();
    void OnChunk(Side from, std::vector<char> bytes);
    void PassClientBytes();
    void OnReadEnded(Side side, const std::string& reason);
    void OnShutdown();
    void Finish();
    int32_t CallPlugin(int32_t kind, const char* data, size_t size);
    void Act(int32_t result, int32_t kind, const char* data, size_t size);
    void HandleAbort(int32_t kind, const char* data, size_t size);
    void RunPendingSteps();
    void WaitForRoom(Side side);
    void ResumeReading(Side side);
    void RememberServerLine(const char* data, size_t size);
    bool Closing() const;

    ConnectionContext& context_;
    const uint32_t id_;
    const uint16_t listenPort_;
    const std::shared_ptr<const Config> config_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::tcp::socket client_;
    asio::ip::tcp::socket server_;
    asio::ip::tcp::resolver resolver_;
    asio::steady_timer connectTimer_;
    asio::steady_timer idleTimer_;
    asio::steady_timer drainTimer_;
    asio::ip::tcp::endpoint clientPeer_, clientLocal_;
    std::vector<char> readBuffer_[2];

    // Strand.
    bool closed_ = false;
    bool draining_ = false;
    std::chrono::steady_clock::time_point lastActivity_;
    std::chrono::steady_clock::time_point started_;
    std::string closeReason_;

    // The gate of a session; taken before mutex_, so that what the gate lets through
    // is queued in the order it judged it.
    std::mutex gateMutex_;
    CommandGate gate_;
    std::string gateOut_;            // under gateMutex_
    std::atomic<bool> gated_{false}; // the connection has a session

    std::mutex mutex_;  // the outbound queues
    std::condition_variable room_;
    Outbound out_[2];   // indexed by the side the bytes go to

    std::mutex jobsMutex_;
    std::condition_variable jobsReady_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;  // under jobsMutex_
    std::thread worker_;

    // Worker, except where atomic.
    void* session_ = nullptr;
    ConnectionInfo info_{};
    std::string clientText_, upstreamText_;
    std::u16string program_;
    std::string serverLineHead_;       // the start of the server line in progress
    std::atomic<bool> pendingStep_{false};
    std::atomic<bool> finalNotice_{false};
    std::atomic<bool> poisoned_{false};
    std::atomic<bool> busy_{false};       // a plug-in call runs
    std::atomic<bool> closing_{false};    // Close or CloseAfterFlush asked
    std::atomic<uint64_t> pluginBytes_{0};
    RetrievalTracker tracker_;
};

}  // namespace host
