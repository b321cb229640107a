// One side of a proxied connection as a byte stream: plain TCP or TLS, and nothing
// above this seam knows which. Every operation is non-blocking and says what it needs
// to go on (the socket readable or writable); the connection waits for that on the
// socket and calls again.
//
// A stream is not thread-safe: its connection makes every call from its own loop
// thread (TLS keeps state for both directions, so a read and a write must never overlap).
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace host {

struct IoResult {
    enum class Status {
        kDone,       // `bytes` were read or written (for Handshake: established)
        kWantRead,   // nothing now: call again once the socket is readable
        kWantWrite,  // nothing now: call again once the socket is writable
        kClosed,     // the peer ended the stream
        kError,      // the stream is broken: `error` says why
    };
    Status status = Status::kDone;
    size_t bytes = 0;
    std::string error;

    static IoResult Done(size_t n) { return {Status::kDone, n, {}}; }
    static IoResult Want(Status s) { return {s, 0, {}}; }
    static IoResult Failed(std::string why) { return {Status::kError, 0, std::move(why)}; }
    bool Ok() const noexcept { return status == Status::kDone; }
};

class Stream {
public:
    virtual ~Stream() = default;

    // Reads at most `size` bytes that are there now; kDone with 0 bytes never happens.
    virtual IoResult Read(char* buffer, size_t size) = 0;
    // Writes as much of the bytes as the stream takes now (kDone with the count, which
    // may be less than `size`).
    virtual IoResult Write(const char* data, size_t size) = 0;
    // Bytes already taken from the socket and waiting to be read: the next Read gives
    // them although the socket may not be readable.
    virtual bool Buffered() const = 0;
    // While bytes stream in, a stream may ask its socket for more than it needs to go on
    // (several records at once), to be woken less often, once its waiter allows it: the
    // waiter then bounds every wait to read by Gathering() (zero: not gathering), after
    // which it calls StopGathering and the socket is readable again as soon as the
    // stream can go on.
    virtual void AllowGathering() {}
    virtual std::chrono::microseconds Gathering() const { return {}; }
    virtual void StopGathering() {}
    // Drives the TLS handshake; kDone once the stream is ready for data (plain TCP: at once).
    virtual IoResult Handshake() = 0;
    // Ends the stream: a TLS close_notify where it can go out without waiting, then the
    // socket is shut down and closed. Idempotent.
    virtual void Close() = 0;
    // The socket underneath, for readiness waits and addresses only.
    virtual asio::ip::tcp::socket& Socket() = 0;
    // Gives the socket up, for a TLS stream to take it over in place (STLS). Only a
    // plain stream can; the stream is unusable afterwards.
    virtual asio::ip::tcp::socket Release() = 0;
    // "tcp", or "TLSv1.3 TLS_AES_256_GCM_SHA384" once a handshake has succeeded.
    virtual std::string Describe() const = 0;
};

// A plain TCP stream over a connected socket, which it makes non-blocking.
std::unique_ptr<Stream> MakeTcpStream(asio::ip::tcp::socket socket);

}  // namespace host
