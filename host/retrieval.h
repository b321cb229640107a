// Follows the retrievals on one connection from the outside of the plug-in (the
// client's RETR commands, the scans the plug-in asks for, what it sends) and logs
// one "retr" line per retrieved message: when the client has the whole reply, or
// when the connection closes before that, saying how much of it reached the client.
// Called from the connection's loop, from its calls on the call pool and from the
// plug-in's keep-alive threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "host/scanner.h"

namespace host {

// What one ScanFile call found out.
struct ScanReport {
    uint32_t connection = 0;  // the scan's ScanInfo value: the proxy's connection id
    uint64_t size = 0;        // bytes of the message file
    uint32_t millis = 0;
    ScanOutcome outcome;
    bool replaced = false;    // a notice is delivered in the message's place
    bool failClosed = false;  // the message must not reach the client (scan failed, retry later; or no notice)
    std::string quarantined;  // the original's path in the quarantine folder; empty: not kept
};

// The bytes a connection has queued towards each peer and written to it, kept by the
// connection; read from any thread.
struct WireCounts {
    struct Direction {
        std::atomic<uint64_t> queued{0};   // taken into the queue (what is cut at a close included)
        std::atomic<uint64_t> written{0};  // gone out to the peer
    };
    Direction toServer, toClient;
};

class RetrievalTracker {
public:
    // With `wire`, a retrieval's c2s and s2c count what was written to the peers, and its
    // line waits until the reply's last byte is written (or the connection closes); without
    // it they count what was sent towards them.
    explicit RetrievalTracker(uint32_t connection, const WireCounts* wire = nullptr)
        : connection_(connection), wire_(wire) {}

    // A RETR went to the server (also one that serves a TOP with `topLines` body lines,
    // `topText` as the client gave them).
    void Retrieving(uint64_t message, std::optional<uint64_t> topLines = std::nullopt, std::string_view topText = {});
    // Server bytes in order, before the plug-in sees them. Returns how many of them lie
    // behind the end of the last message awaited (its terminator in this chunk): no
    // reply awaits those. Retrievals pipelined behind one another follow in order.
    size_t ServerBytes(const char* data, size_t size);
    // A send towards the server or the client, by the plug-in or a forward by the proxy.
    void SentToServer(size_t size, bool keepAlive);
    // Bytes about to go to the client. Message content (what follows the reply's status
    // line, keep-alive texts aside) that goes out before the message was scanned makes it
    // an unscanned retrieval, for good: over the limit when the plug-in marks that
    // content's first send with a step pending, as it does for a delivery over the limit;
    // never held otherwise. With withholdUnscanned, content of an unscanned retrieval is
    // not counted and the answer is false: the caller must not send it, and the retrieval
    // is withheld.
    bool SentToClient(const char* data, size_t size, bool keepAlive, int32_t step, bool byPlugin,
                      bool withholdUnscanned = false);
    void Scanned(const ScanReport& report);
    // The server refused the retrieval ("-ERR"): nothing was delivered. (A refusal
    // passed on to the client, as SentToClient sees it, says the same by itself.)
    void Refused();
    // The reply to the RETR has reached the client whole, terminator included: the
    // message has ended for the client, over the limit or not.
    void ReplyEnded();
    // The message being answered has not been scanned, and the plug-in has begun to
    // deliver it: it is over the limit.
    bool DeliveringUnscanned() const;
    // The message being answered is withheld by policy (`reason`): the connection closes
    // before it ends, so the client keeps nothing and the mail stays on the server.
    void Withhold(const char* reason);
    // The connection has written to the client: lines whose reply is out now go.
    void Written();
    // The connection has closed: a retrieval it cut short still gets its line.
    void Closed();

    size_t Pending() const;

private:
    struct Retrieval {
        uint64_t message = 0;
        std::optional<uint64_t> topLines;  // served as TOP with this many body lines
        std::string topText;               // that count as the client gave it
        bool started = false;              // the status line has begun
        // Its first bytes, held in place: a retrieval's line costs no allocation for them.
        char statusBytes[64] = {};
        uint8_t statusSize = 0;
        std::string_view Status() const noexcept { return {statusBytes, statusSize}; }
        bool statusDone = false;
        uint8_t endMatched = 2;         // bytes of CR LF "." CR LF matched: the body begins a line
        bool serverEnded = false;       // the server's terminator has come
        bool clientStatusDone = false;  // the client has the whole status line
        std::string clientStatus;       // its first bytes
        bool scanned = false;
        ScanReport scan;
        const char* unscanned = nullptr;  // content reached the client unscanned: why
        uint64_t c2s = 0, s2c = 0, keepAlive = 0;
        uint64_t content = 0;  // bytes of the message itself that went to the client
        const char* withheld = nullptr;
        std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();  // the RETR went out
        uint64_t toServerFrom = 0, toClientFrom = 0;  // the wire counts queued when it began
    };
    // A retrieval whose reply has ended for the gate but is not all written yet.
    struct Unwritten {
        Retrieval r;
        std::string verdict;
        uint64_t toServerEnd = 0, toClientEnd = 0;  // queued counts at its end
    };
    // The server's bytes of `r`; returns how many belong to its reply.
    static size_t ServerPart(Retrieval& r, const char* data, size_t size);
    void RefuseFront();
    void Finish(const char* verdictOverride, const char* delivered);
    void Emit(const Retrieval& r, const std::string& verdict, const char* delivered, uint64_t toServerEnd,
              uint64_t toClientEnd);
    void EmitWritten();

    // Retrievals pipelined at once: the gate's bound, with room.
    static constexpr size_t kQueueLimit = 256;
    mutable std::mutex mutex_;
    const uint32_t connection_;
    const WireCounts* const wire_;
    std::deque<Retrieval> queue_;      // front: the retrieval the server is answering
    std::deque<Unwritten> unwritten_;  // in the order of their ends
};

}  // namespace host
