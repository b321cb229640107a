#include "host/duplex_pipe.h"

#include <asio/post.hpp>

#include <array>

namespace host {
namespace {

using asio::ip::tcp;
using Status = IoResult::Status;

// Reads in a row on one side before the other side's events get their turn.
constexpr int kReadBurst = 16;

}  // namespace

DuplexPipe::DuplexPipe(Owner& owner, tcp::socket client) : owner_(owner) {
    streams_[kClient] = MakeTcpStream(std::move(client));
}

void DuplexPipe::Queue(Side side, const char* data, size_t size) {
    Outbound& o = out_[side];
    if (o.closed || size == 0) return;
    o.bytes.append(data, size);
    Counts(side).queued.fetch_add(size);
}

bool DuplexPipe::CanRead(Side side) {
    if (readWait_[side] || !streams_[side] || !owner_.MayRead(side)) return false;
    return HasRoom(Other(side));
}

void DuplexPipe::ReadBoth() {
    if (CanRead(kClient)) ReadMore(kClient);
    if (CanRead(kServer)) ReadMore(kServer);
}

void DuplexPipe::ReadMore(Side side) {
    // What a read brings may lead back here (through the owner); the loop below looks
    // again after each chunk, so a nested call has nothing to add, and the stack stays
    // flat however many chunks a stream holds.
    if (inRead_[side]) return;
    inRead_[side] = true;
    ReadBurst(side);
    inRead_[side] = false;
}

void DuplexPipe::ReadBurst(Side side) {
    for (int burst = 0; burst < kReadBurst; ++burst) {
        if (!CanRead(side)) return;
        // One buffer per loop thread: what a read brings is taken (judged, queued or
        // copied for a call) before the next read on this thread. Made on the first
        // read: an array in static thread storage would be set up on every thread of the
        // process, the plug-in's and the call pool's too, 64 KB of resident stack each.
        thread_local std::unique_ptr<std::array<char, kReadSize>> readBufferOfThread;
        if (!readBufferOfThread) readBufferOfThread = std::make_unique<std::array<char, kReadSize>>();
        std::array<char, kReadSize>& readBuffer = *readBufferOfThread;
        const IoResult r = streams_[side]->Read(readBuffer.data(), readBuffer.size());
        const bool buffered = streams_[side]->Buffered();
        switch (r.status) {
            case Status::kDone:
                owner_.Received(side, readBuffer.data(), r.bytes);
                if (!buffered && r.bytes < readBuffer.size()) {
                    // Most likely nothing more is there: wait rather than ask again.
                    if (CanRead(side)) Wait(side, Status::kWantRead, &DuplexPipe::WaitedForRead);
                    return;
                }
                continue;
            case Status::kWantRead:
            case Status::kWantWrite: Wait(side, r.status, &DuplexPipe::WaitedForRead); return;
            case Status::kClosed: owner_.ReadEnded(side, std::string(Name(side)) + " closed"); return;
            case Status::kError: owner_.ReadEnded(side, std::string(Name(side)) + " " + r.error); return;
        }
    }
    // The other side's events get their turn; bytes a TLS stream holds need no readiness.
    asio::post(streams_[side]->Socket().get_executor(), [this, keep = owner_.Keep(), side] { ReadMore(side); });
}

void DuplexPipe::CancelReadWait(Side side) {
    asio::error_code ignored;
    streams_[side]->Socket().cancel(ignored);
}

void DuplexPipe::Wait(Side side, Status want, void (DuplexPipe::*then)(Side)) {
    const bool reading = then != &DuplexPipe::Handshake;
    if (reading) readWait_[side] = true;
    const auto type = want == Status::kWantWrite ? tcp::socket::wait_write : tcp::socket::wait_read;
    streams_[side]->Socket().async_wait(type,
                                        [this, keep = owner_.Keep(), side, then, reading](const asio::error_code& ec) {
                                            if (reading) readWait_[side] = false;
                                            if (ec || owner_.Ended()) return;
                                            (this->*then)(side);
                                        });
    if (reading && want == Status::kWantRead) BoundGathering(side);
}

void DuplexPipe::BoundGathering(Side side) {
    const std::chrono::microseconds most = streams_[side]->Gathering();
    if (most.count() == 0) return;
    std::optional<asio::steady_timer>& timer = gathering_[side];
    if (!timer) timer.emplace(streams_[side]->Socket().get_executor());
    timer->expires_after(most);  // an earlier wait's bound is given up
    timer->async_wait([this, keep = owner_.Keep(), side](const asio::error_code& ec) {
        if (!ec && !owner_.Ended() && streams_[side]) streams_[side]->StopGathering();
    });
}

void DuplexPipe::StartTls(Side side, TlsContext& tls, const std::string& peerName) {
    // No wait is armed on a plain stream that is given up: its reads stopped first.
    streams_[side] = tls.Wrap(streams_[side]->Release(), peerName);
    streams_[side]->AllowGathering();  // every wait to read is bounded (BoundGathering)
    Handshake(side);
}

void DuplexPipe::Handshake(Side side) {
    const IoResult r = streams_[side]->Handshake();
    switch (r.status) {
        case Status::kDone: owner_.Handshaken(side); return;
        case Status::kWantRead:
        case Status::kWantWrite: Wait(side, r.status, &DuplexPipe::Handshake); return;
        case Status::kClosed:
        case Status::kError: break;
    }
    owner_.HandshakeFailed(side, r.status == Status::kClosed ? std::string("closed during the handshake") : r.error);
}

IoResult::Status DuplexPipe::WriteQueued(Side side, std::string& failure) {
    Outbound& o = out_[side];
    Status status = Status::kDone;
    while (o.sent < o.bytes.size()) {
        const IoResult r = streams_[side]->Write(o.bytes.data() + o.sent, o.bytes.size() - o.sent);
        if (!r.Ok()) {
            status = r.status;
            if (r.status == Status::kError || r.status == Status::kClosed) {
                failure = r.status == Status::kClosed ? std::string("closed") : r.error;
            }
            break;
        }
        o.sent += r.bytes;
        o.written += r.bytes;
        Counts(side).written.fetch_add(r.bytes);
    }
    if (o.sent == o.bytes.size()) {
        o.bytes.clear();  // keeps its capacity for the next bytes
        o.sent = 0;
        return Status::kDone;
    }
    // Written bytes are dropped once they are half the buffer: each byte moves at most once.
    if (o.sent * 2 >= o.bytes.size()) {
        o.bytes.erase(0, o.sent);
        o.sent = 0;
    }
    return status;
}

void DuplexPipe::Flush(Side side) {
    Outbound& o = out_[side];
    if (o.closed || o.Queued() == 0 || !streams_[side]) return;
    std::string failure;
    const uint64_t before = o.written;
    const Status status = WriteQueued(side, failure);
    if (!failure.empty()) {
        owner_.WriteFailed(side, std::string(Name(side)) + " write failed: " + failure);
        return;
    }
    if ((status == Status::kWantWrite || status == Status::kWantRead) && !o.waiting) {
        o.waiting = true;
        streams_[side]->Socket().async_wait(
            status == Status::kWantRead ? tcp::socket::wait_read : tcp::socket::wait_write,
            [this, keep = owner_.Keep(), side](const asio::error_code& ec) {
                out_[side].waiting = false;
                if (owner_.Ended()) return;
                if (ec) {
                    if (ec != asio::error::operation_aborted) {
                        owner_.WriteFailed(side, std::string(Name(side)) + " write failed: " + ec.message());
                    }
                    return;
                }
                Flush(side);
                owner_.Writable(side);
            });
    }
    owner_.Flushed(side, o.written != before);
}

void DuplexPipe::Close() {
    for (Outbound& o : out_) {
        o.closed = true;  // nothing queued later is written
        o.bytes.clear();
        o.sent = 0;
    }
    for (auto& stream : streams_) {
        if (stream) stream->Close();
    }
    for (std::optional<asio::steady_timer>& timer : gathering_) {
        if (timer) timer->cancel();
    }
}

}  // namespace host
