// The plug-in's side of one connection: its session and every call into it, the
// pending steps it asks for (a send carrying KYPH_STEP_PENDING), what its results
// mean for the connection, and the policy for its aborts. It knows no sockets: bytes
// to either peer and the end of the connection go to its Sink.
//
// Calls come from one thread at a time (the connection's loop, or the call pool for a
// call that may scan), in the order of the bytes. Sends come from that thread during
// a call and from the plug-in's keep-alive threads. Between calls the connection's loop
// may ask what the pump is waiting for (Active, StepPending, ShuttingDown) and tell it of
// bytes written.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host/command_gate.h"
#include "host/config.h"
#include "host/host_services.h"
#include "host/plugin_api.h"
#include "host/retrieval.h"

namespace host {

class PluginPump {
public:
    // What the pump needs of its connection.
    class Sink {
    public:
        // Bytes towards a peer, in order per direction; from any thread. Towards the
        // client, `source` says whether they are part of a reply (the server's chunks the
        // plug-in lets through, and the plug-in's plain sends: its deliveries and the
        // server bytes it relays) or the plug-in's own text, which may come at any time.
        virtual void ToServer(const char* data, size_t size) = 0;
        virtual void ToClient(const char* data, size_t size, CommandGate::Source source) = 0;
        // End the connection: at once, or once what is queued has gone out.
        virtual void End(const std::string& reason) = 0;
        virtual void EndAfterFlush(const std::string& reason) = 0;
        // Server bytes that reached no one: the plug-in dropped them behind a message's
        // end, where no reply awaited them.
        virtual void Unsolicited(uint64_t bytes) = 0;

    protected:
        ~Sink() = default;
    };

    // Pending steps that send nothing before the session is given up as stuck.
    static constexpr int kMaxEmptySteps = 1000;

    // `scans` hears of the scans of every session the pump creates; `wire`, the connection's
    // byte counts, is what the retrieval lines count (see RetrievalTracker).
    PluginPump(const PluginApi& plugin, Sink& sink, ScanSink* scans, uint32_t connection, const Config& config,
               const WireCounts* wire = nullptr);
    ~PluginPump();  // frees the session
    PluginPump(const PluginPump&) = delete;
    PluginPump& operator=(const PluginPump&) = delete;

    enum class Offer {
        kTaken,
        kNotTaken,
        kFailed
    };
    // Offers the connection to the plug-in; `info` must outlive the pump.
    Offer Open(const ConnectionInfo& info);
    bool Active() const noexcept { return session_ != nullptr; }

    // A client command line that goes on.
    void FromClient(const CommandGate::Command& command);
    // A chunk from the server.
    void FromServer(const char* data, size_t size);
    // A step is pending: call Step when both peers can take more.
    bool StepPending() const noexcept { return pendingStep_.load(); }
    void Step();
    // After KyphDisconnectAllSessions: the session plays its polite shutdown, one step a call.
    void Shutdown();
    bool ShuttingDown() const noexcept { return shutdownAsked_; }

    // A scan of this connection's session has finished (on the call's thread).
    void Scanned(const ScanReport& report);
    // The reply to a RETR has reached the client whole (from any thread).
    void ReplyEnded() { tracker_.ReplyEnded(); }
    // Bytes went out to the client (from the connection's loop).
    void Written() { tracker_.Written(); }
    // The connection has closed: a retrieval it cut short gets its log line.
    void Closed();
    // Frees the session, joining its keep-alive threads: no send comes after this.
    void Free();

private:
    static int32_t SendThunk(uint64_t user, int32_t direction, const void* data, uint32_t length, int32_t keepAlive,
                             int32_t step);
    int32_t Send(int32_t direction, const void* data, uint32_t length, int32_t keepAlive, int32_t step) noexcept;
    int32_t Call(int32_t kind, const char* data, size_t size);
    void Act(int32_t result, int32_t kind, const char* data, size_t size);
    void Abort(int32_t kind, const char* data, size_t size);
    // Bytes of the reply being answered on their way to the client: counted, or false
    // when they must not go out (a message unscanned under retry-later: withheld).
    bool MayReachClient(const char* data, size_t size, bool keepAlive, int32_t step, bool byPlugin);
    void RememberServerLine(const char* data, size_t size);
    void CreateSession();

    const PluginApi& plugin_;
    Sink& sink_;
    ScanSink* const scans_;
    const uint32_t connection_;
    const OverLimitPolicy overLimit_;
    const ConnectionInfo* info_ = nullptr;
    void* session_ = nullptr;
    RetrievalTracker tracker_;
    std::string serverLineHead_;  // the start of the server line in progress
    int emptySteps_ = 0;          // pending steps in a row that sent nothing
    uint64_t scanCount_ = 0;      // scans of this connection's messages so far
    bool shutdownAsked_ = false;
    std::atomic<bool> pendingStep_{false};
    std::atomic<bool> finalNotice_{false};
    // Nothing more of the message may reach the client: the connection closes before
    // its end, so the client keeps nothing and retries later. Set after a scan that
    // fails closed, and for a message that would reach the client unscanned (over the
    // limit) under retry-later.
    std::atomic<bool> withheld_{false};
    std::atomic<uint64_t> sent_{0};  // bytes the plug-in has sent
};

}  // namespace host
