// Keeps a POP3 conversation to one command at a time, whatever the client sends.
//
// The plug-in judges each client chunk by its first command and follows one reply at
// a time, so a pipelining client would slip a RETR past it, or have a reply dropped
// behind a retrieved message. The gate stands between the client and the plug-in:
// it holds back the client's next command line until the reply to the previous one
// has reached the client whole, and it takes "PIPELINING" out of the capability list
// so that well-behaved clients do not pipeline in the first place.
//
// The end of a reply is judged on the bytes the client receives (the proxy's
// forwards and the plug-in's own sends together), not on the server's: the plug-in
// holds a retrieved message back and delivers it after the scan, and it is idle
// again, ready to notice the next RETR, only once its last piece has gone out.
//
// Pure bytes in, bytes out: no sockets, no clock, no lock. The caller serialises the
// calls (the client side comes from the connection's worker, the reply side from
// every sender towards the client).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

class CommandGate {
public:
    // Client bytes held back while a command waits for its reply; a client that
    // sends more without reading its replies is not a POP3 client to follow.
    static constexpr size_t kHeldLimit = 64 * 1024;
    // The start of a command line kept to tell the command (a POP3 command line has
    // at most 255 bytes; the keyword and the presence of an argument are all that count).
    static constexpr size_t kCommandHead = 64;
    // A capability line kept whole to decide whether it is dropped; longer ones pass.
    static constexpr size_t kCapabilityLine = 256;

    // What a stretch of bytes towards the client did to the command waiting for its reply.
    enum class ReplyEvent {
        kNone,            // nothing: still waiting, or no command was waiting
        kEnded,           // the reply is complete: the next command may go
        kRetrievalEnded,  // the same, and the reply was a message retrieved with RETR
        kContinue,        // a SASL challenge: the client's response line may go
    };

    CommandGate() = default;

    // Client bytes, in the order they came.
    void FromClient(std::string_view bytes);
    // The client bytes that may go on now: one whole command line, or, while no
    // command waits for its reply, the bytes so far of an unfinished line (so a client
    // that types one byte at a time is not held up). Empty when nothing may go.
    std::string TakeNext();
    // Bytes on their way to the client, in order: appends to `out` what the client is
    // to get, and says whether they completed the reply being waited for.
    ReplyEvent ToClient(std::string_view bytes, std::string& out);

    // Client bytes held back.
    size_t Held() const noexcept { return held_.size() - heldStart_; }
    // A command (or, at first, the server's greeting) waits for its reply.
    bool Waiting() const noexcept { return waiting_ != Expect::kNothing; }
    // After a positive reply to STLS the conversation is no longer POP3 text to judge.
    bool Transparent() const noexcept { return transparent_; }

private:
    // The form of the reply a command waits for.
    enum class Expect : uint8_t {
        kNothing,
        kLine,          // one status line
        kLines,         // a status line and, when positive, lines up to ".\r\n"
        kCapabilities,  // as kLines, without the "PIPELINING" line
        kSasl,          // +OK or -ERR end it; "+ " asks for the client's response
        kTls,           // one line; positive, and the rest is no longer POP3
    };
    enum class Phase : uint8_t { kStatus, kBody };

    Expect Classify(std::string_view line) const;
    void StartWaiting(Expect expect, bool retrieval);
    ReplyEvent StatusEnded();
    ReplyEvent EndReply();
    // Watch body bytes for the terminator line; `ended` is set once it has passed.
    void ScanBody(std::string_view bytes, bool& ended);
    void FilterCapabilities(std::string_view bytes, std::string& out, bool& ended);

    // Client side.
    std::string held_;
    size_t heldStart_ = 0;
    std::string commandHead_;   // the start of the line in progress
    bool saslResponse_ = false; // the next client line answers a SASL challenge
    bool transparent_ = false;

    // Reply side: the server speaks first.
    Expect waiting_ = Expect::kLine;
    bool retrieval_ = false;
    Phase phase_ = Phase::kStatus;
    std::string status_;        // the first bytes of the status line
    bool lineStart_ = true;     // the body is at the start of a line
    uint8_t matched_ = 0;       // bytes of ".\r\n" matched at the start of a line
    std::string capabilityLine_;
    bool capabilityPassing_ = false;  // a long capability line passes unjudged
};

}  // namespace host
