// The two streams of one connection (the client's and the upstream server's), the
// queue of bytes towards each, and the flow control between them. It reads, writes
// and waits for readiness; what the bytes mean is its owner's.
//
// Flow control. A side is read again only when the queue it feeds (towards the other
// side) is below kHighWater and the owner allows it (MayRead). Written bytes leave the
// queue at once; a write the stream does not take whole waits for the socket and goes
// on by itself.
//
// Everything here runs on the connection's loop thread; every handler holds the
// owner (Keep) and does nothing once the owner has ended.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/retrieval.h"
#include "host/stream.h"
#include "host/tls.h"

namespace host {

class DuplexPipe {
public:
    static constexpr size_t kReadSize = 64 * 1024;
    static constexpr size_t kHighWater = 256 * 1024;

    enum Side {
        kClient = 0,
        kServer = 1
    };
    static Side Other(Side s) { return s == kClient ? kServer : kClient; }
    static const char* Name(Side s) { return s == kClient ? "client" : "server"; }

    class Owner {
    public:
        virtual std::shared_ptr<void> Keep() = 0;  // held by every handler of the pipe
        virtual bool Ended() const = 0;            // closed: pending handlers do nothing
        // The owner's part of the flow control: whether `side` may be read now.
        virtual bool MayRead(Side side) = 0;
        virtual void Received(Side side, const char* data, size_t size) = 0;
        // The peer closed its stream, or it broke; `reason` names the side.
        virtual void ReadEnded(Side side, const std::string& reason) = 0;
        // A flush of `side` is over (`wrote`: some bytes went out).
        virtual void Flushed(Side side, bool wrote) = 0;
        virtual void WriteFailed(Side side, const std::string& reason) = 0;
        // A write that waited for the socket went on: there may be room again.
        virtual void Writable(Side side) = 0;
        virtual void Handshaken(Side side) = 0;
        virtual void HandshakeFailed(Side side, const std::string& reason) = 0;

    protected:
        ~Owner() = default;
    };

    DuplexPipe(Owner& owner, asio::ip::tcp::socket client);
    DuplexPipe(const DuplexPipe&) = delete;
    DuplexPipe& operator=(const DuplexPipe&) = delete;

    // The server's stream, once connected.
    void Attach(Side side, std::unique_ptr<Stream> stream) { streams_[side] = std::move(stream); }
    bool Has(Side side) const noexcept { return streams_[side] != nullptr; }
    Stream& StreamOf(Side side) { return *streams_[side]; }

    // Bytes towards `side`, queued (nothing once the pipe is closed); written by Flush.
    void Queue(Side side, const char* data, size_t size);
    // Lets `write` append to the queue towards `side` in place (the command gate does).
    template <typename F>
    void QueueWith(Side side, F&& write) {
        Outbound& o = out_[side];
        if (o.closed) return;
        const size_t before = o.bytes.size();
        write(o.bytes);
        Counts(side).queued.fetch_add(o.bytes.size() - before);
    }
    size_t Queued(Side side) const noexcept { return out_[side].Queued(); }
    bool Closed(Side side) const noexcept { return out_[side].closed; }
    bool HasRoom(Side side) const noexcept { return out_[side].closed || out_[side].Queued() < kHighWater; }
    // Writes what the stream takes now; the rest waits for the socket.
    void Flush(Side side);

    // Reads `side` while it may be read, in bursts; waits for the socket when it is dry.
    void ReadMore(Side side);
    bool CanRead(Side side);
    void ReadBoth();
    // A wait to read is armed on `side`; Cancel ends it (its handler does nothing).
    bool ReadWaiting(Side side) const noexcept { return readWait_[side]; }
    void CancelReadWait(Side side);

    // TLS on `side`: its plain stream wrapped in place, then the handshake.
    void StartTls(Side side, TlsContext& tls, const std::string& peerName);

    // Nothing more is written: the queues emptied, the streams closed.
    void Close();
    uint64_t Written(Side side) const noexcept { return out_[side].written; }
    // What the retrieval lines count; read by the plug-in's side from any thread.
    const WireCounts& Wire() const noexcept { return wire_; }

private:
    struct Outbound {
        std::string bytes;  // queued; the first `sent` of them are written already
        size_t sent = 0;
        uint64_t written = 0;
        bool closed = false;
        bool waiting = false;  // a wait for the stream to take more is armed
        size_t Queued() const noexcept { return bytes.size() - sent; }
    };

    WireCounts::Direction& Counts(Side side) { return side == kClient ? wire_.toClient : wire_.toServer; }
    void ReadBurst(Side side);
    void Handshake(Side side);
    void WaitedForRead(Side side) { ReadMore(side); }
    void Wait(Side side, IoResult::Status want, void (DuplexPipe::*then)(Side));
    void BoundGathering(Side side);
    IoResult::Status WriteQueued(Side side, std::string& failure);

    Owner& owner_;
    std::unique_ptr<Stream> streams_[2];
    Outbound out_[2];  // indexed by the side the bytes go to
    WireCounts wire_;
    bool readWait_[2] = {false, false};               // a wait to read is armed
    bool inRead_[2] = {false, false};                 // ReadMore is on the stack
    std::optional<asio::steady_timer> gathering_[2];  // ends a stream's gathering (made when first needed)
};

}  // namespace host
