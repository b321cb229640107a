// Keeps a POP3 conversation in a form the plug-in and the server read alike, whatever
// the client sends, and lets a client pipeline only where both frame the replies alike.
//
// The gate stands between the client and the plug-in. It hands on a client's command
// lines in order and keeps a queue of the replies they await, so that the replies the
// client receives are framed in that order. Commands go on while earlier replies are
// still on their way (pipelined, up to kMaxInFlight of them) only when the server's
// capability list offers PIPELINING, and only a command whose reply the plug-in frames
// as the gate does (its line begins with a keyword of the plug-in's table: a known
// status line, a multi-line reply or a retrieval). A RETR goes behind retrievals only,
// any other command behind other commands only, so that each retrieval's bytes towards
// the client follow one another. Anything else goes alone: once every earlier reply
// has ended, and nothing goes behind it before its own reply has ended: CAPA (it says
// whether the server pipelines), AUTH and its exchange, lines the plug-in cannot frame,
// and the gate's own answers, so that a refusal reaches the client in its place among
// the server's replies. Without PIPELINING from the server every command goes alone.
//
// Every line goes on whole, ending in CR LF (a bare LF end becomes CR LF), so the
// plug-in and the server always agree on what a line is. Only the commands of
// pop3::FindCommand go on; RETR and TOP go in one canonical form. Anything that could
// carry message content past the scanner is answered by the gate itself: unknown
// commands, STLS (the plug-in would see ciphertext), SASL mechanisms that can
// negotiate a security layer, and TOP with body lines when TOP is refused. TOP with
// body lines is otherwise sent as RETR, so the plug-in holds and scans the message,
// and the client gets the header and the first lines of what the plug-in delivers.
//
// The end of a reply is judged on the bytes the client receives (the proxy's
// forwards and the plug-in's own sends together), not on the server's: the plug-in
// holds a retrieved message back and delivers it after the scan, and it is idle
// again, ready to notice the next RETR, only once its last piece has gone out.
//
// Reply bytes that come while no reply is awaited (after the end of the last one, or
// before the client's next command has gone on) are dropped: a client that sends
// RETR next would read a "+OK" and a message planted there as the reply to its RETR,
// and that message was never scanned. Only the plug-in's own texts (its keep-alive
// lines, its notice that the session ends) may come at any time.
//
// Bounded: at most kMaxInFlight replies awaited, and client bytes are taken while
// fewer than kHeldLimit are held (WantsClientBytes): a client that pipelines more is
// read more slowly. Only a line longer than that ends the connection (Overlong).
//
// Pure bytes in, bytes out: no sockets, no clock, no lock. Every call comes from the
// connection's loop, which also drains what the plug-in sends towards the client.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/pop3_conversation.h"

namespace host {

class CommandGate {
public:
    // Client bytes held back while commands wait for their turn, or a line that has
    // not ended: the client is read again once fewer are held. A line longer than
    // this is no POP3 command.
    static constexpr size_t kHeldLimit = 64 * 1024;
    // Replies awaited at once, the greeting's included; below the plug-in's own bound
    // of commands it follows (256), so that it never has to refuse one.
    static constexpr size_t kMaxInFlight = 128;
    // A capability line kept whole to decide whether it is dropped; longer ones pass.
    // What they might offer is refused when it is asked for.
    static constexpr size_t kCapabilityLine = 256;

    struct Options {
        bool refuseTop = false;  // TOP with body lines answered -ERR instead of served scanned
        bool offerStls = false;  // the proxy has a certificate: it offers and answers STLS itself
        bool pipelining = true;  // PIPELINING offered as the server offers it; off: taken out, one command at a time
    };

    // One client command line, judged.
    struct Command {
        enum class Kind : uint8_t {
            kOther,
            kRetrieval,    // RETR, or TOP with body lines sent as RETR
            kHeadersOnly,  // TOP n 0: the header, unscanned
        };
        std::string line;    // what the plug-in and the server get, CR LF ended; empty when answered here
        std::string answer;  // the gate's own reply to the client, when the line does not go on
        Kind kind = Kind::kOther;
        uint64_t message = 0;              // RETR's or TOP's message number
        std::optional<uint64_t> topLines;  // TOP's body lines, when served from a retrieval
        std::string topText;               // that count as the client wrote it, for the log
        bool startTls = false;             // STLS accepted: once `answer` is out, the client's TLS handshake
        bool alone = true;                 // went on with no other reply awaited, and none goes behind it
        bool Empty() const noexcept { return line.empty() && answer.empty(); }
    };

    // Where bytes towards the client come from.
    enum class Source : uint8_t {
        kReply,   // a reply: the server's, forwarded, or delivered or relayed by the plug-in
        kPlugin,  // the plug-in's own text (a keep-alive line, its last notice): it passes whenever it comes
    };

    // What a stretch of bytes towards the client did to the command waiting for its reply.
    enum class ReplyEvent {
        kNone,            // nothing: still waiting, or no command was waiting
        kEnded,           // the reply is complete: the next command may go
        kRetrievalEnded,  // the same, and the reply was a message retrieved with RETR
        kContinue,        // a SASL challenge: the client's response line may go
    };

    CommandGate() = default;
    explicit CommandGate(Options options) : options_(options) {}

    // Client bytes, in the order they came.
    void FromClient(std::string_view bytes);
    // The next whole command line, when it may go now: to go on, or answered by the
    // gate (whose answer then ends it). Empty when nothing may go.
    Command TakeNext();
    // Bytes on their way to the client, in order: appends to `out` what the client is
    // to get, and says whether they completed the reply being waited for. Reply bytes
    // that no reply awaits are dropped and counted.
    ReplyEvent ToClient(std::string_view bytes, std::string& out, Source source);
    // Reply bytes dropped since the last call.
    uint64_t TakeUnsolicited() noexcept { return std::exchange(unsolicited_, 0); }
    // Replies to RETR (a message retrieved) that have ended since the last call, in
    // order: one ToClient can end more than one.
    uint32_t TakeRetrievalsEnded() noexcept { return std::exchange(retrievalsEnded_, 0); }

    // Client bytes held back.
    size_t Held() const noexcept { return held_.size() - heldStart_; }
    // A command (or, at first, the server's greeting) waits for its reply.
    bool Waiting() const noexcept { return !awaited_.empty(); }
    // Replies awaited now.
    size_t InFlight() const noexcept { return awaited_.size(); }
    // A retrieval's reply is awaited: until the client has it whole, the plug-in may
    // hold it and scan it.
    bool RetrievalAwaited() const noexcept {
        return std::any_of(awaited_.begin(), awaited_.end(), [](const Awaited& a) { return a.retrieval; });
    }
    // A retrieval's reply is awaited and not a byte of it has reached the client.
    bool RetrievalUnstarted() const noexcept;
    // The same, and it is the only reply awaited: the plug-in holds nothing of any other.
    bool OnlyRetrievalUnstarted() const noexcept { return awaited_.size() == 1 && RetrievalUnstarted(); }
    // The client may be read: what it sent before is (nearly) all taken. Held bytes
    // beyond kHeldLimit wait for replies to end, and the client waits with them.
    bool WantsClientBytes() const noexcept { return Held() < kHeldLimit; }
    // The client's line has not ended within kHeldLimit bytes: no command is that long.
    bool Overlong() const noexcept;
    // The server's last capability list offered PIPELINING, and the gate may pipeline.
    bool Pipelining() const noexcept { return options_.pipelining && serverPipelines_; }
    // The client's stream is TLS now: STLS is neither offered nor taken again.
    void Secured() noexcept { secure_ = true; }
    // A login (USER/PASS, APOP or AUTH) has succeeded.
    bool LoggedIn() const noexcept { return loggedIn_; }

private:
    enum class Phase : uint8_t {
        kStatus,
        kBody
    };

    // A reply awaited, in the order of the commands.
    struct Awaited {
        pop3::Reply reply = pop3::Reply::kLine;
        bool retrieval = false;            // RETR, also one that serves a TOP
        bool login = false;                // a positive reply means the client has logged in
        bool alone = true;                 // nothing goes on behind it before it has ended
        std::optional<uint64_t> topLines;  // a TOP served from this retrieval: its cut
    };

    static Awaited Awaits(pop3::Reply reply, bool retrieval = false, bool login = false);
    // Judges a line without changing anything: what goes on, and the reply it awaits
    // (none when the gate answers it).
    Command Judge(std::string_view line, std::optional<Awaited>& awaits) const;
    // Makes `command` the RETR of `message`.
    static Awaited Retrieve(Command& command, uint64_t message);
    // The front reply's framing starts afresh.
    void StartFront();
    // Feeds the front reply; returns how many of `bytes` belong to it.
    size_t FeedFront(std::string_view bytes, std::string& out, ReplyEvent& event);
    ReplyEvent StatusEnded();
    ReplyEvent EndReply();
    // Bytes no reply awaits: the plug-in's own pass, a reply's are dropped.
    void Unawaited(std::string_view bytes, std::string& out, Source source);
    void ServedTopStatus(std::string_view bytes, std::string& out);
    // Both return how many of `bytes` belong to the reply; `ended` says it ended there.
    size_t Body(std::string_view bytes, std::string& out, bool& ended);
    size_t FilterLines(std::string_view bytes, std::string& out, bool& ended);
    bool KeepListLine(std::string& line);

    Options options_;

    // Client side.
    std::string held_;
    size_t heldStart_ = 0;
    bool saslResponse_ = false;  // the next client line answers a SASL challenge
    bool secure_ = false;
    bool loggedIn_ = false;
    bool serverPipelines_ = false;      // the server's last capability list offered PIPELINING
    bool capabilityPipelines_ = false;  // the list under way does

    // Reply side: the server speaks first. The front is the reply under way.
    std::deque<Awaited> awaited_{Awaited{}};
    Phase phase_ = Phase::kStatus;
    std::string status_;  // the first bytes of the status line
    pop3::TerminatorMatcher matcher_;
    std::optional<pop3::TopCutter> cutter_;  // a TOP served from a retrieval
    bool servedTopStatus_ = false;           // its status line is still to come
    std::string topStatus_;                  // the part of it so far
    bool topStatusPassing_ = false;          // too long to hold: it passes as it is
    std::string listLine_;
    bool listLinePassing_ = false;  // a long list line passes unjudged
    uint64_t unsolicited_ = 0;      // reply bytes dropped, not yet taken
    uint32_t retrievalsEnded_ = 0;  // not yet taken
};

}  // namespace host
