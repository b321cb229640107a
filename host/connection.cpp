#include "host/connection.h"

#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstring>

#include "host/log.h"
#include "host/platform/host_os.h"
#include "host/utf.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kFlushTimeout = std::chrono::seconds(10);
constexpr auto kIdleCheck = std::chrono::seconds(1);

std::string EndpointText(const asio::ip::tcp::endpoint& e) {
    return HostPort{e.address().to_string(), e.port()}.Text();
}

const char* ResultName(int32_t result) {
    switch (result) {
        case KYPH_FORWARD: return "forward";
        case KYPH_FINISHED: return "finished";
        case KYPH_HANDLED: return "handled";
        case KYPH_INCOMPLETE: return "incomplete";
        case KYPH_ABORT: return "abort";
        default: return "unknown";
    }
}

}  // namespace

Connection::Connection(ConnectionContext& context, uint32_t id, asio::ip::tcp::socket client,
                       uint16_t listenPort, std::shared_ptr<const Config> config)
    : context_(context),
      id_(id),
      listenPort_(listenPort),
      config_(std::move(config)),
      strand_(asio::make_strand(context.io)),
      client_(std::move(client)),
      server_(strand_),
      resolver_(strand_),
      connectTimer_(strand_),
      idleTimer_(strand_),
      drainTimer_(strand_),
      tracker_(id) {
    readBuffer_[kClient].resize(kReadSize);
    readBuffer_[kServer].resize(kReadSize);
}

Connection::~Connection() {
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
        else worker_.join();
    }
}

void Connection::Start() {
    asio::error_code ignored;
    clientPeer_ = client_.remote_endpoint(ignored);
    clientLocal_ = client_.local_endpoint(ignored);
    started_ = Clock::now();
    worker_ = std::thread(&Connection::WorkerLoop, this);
    asio::post(strand_, [self = shared_from_this()] { self->ConnectUpstream(); });
}

void Connection::Shutdown() {
    Post([this] { OnShutdown(); });
}

void Connection::Close(const std::string& reason) {
    closing_.store(true);
    asio::post(strand_, [self = shared_from_this(), reason] { self->CloseOnStrand(reason); });
}

void Connection::Join() {
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void Connection::OnScanReport(const ScanReport& report) {
    tracker_.Scanned(report);
    if (report.failClosed) poisoned_.store(true);
}

// ---- strand -------------------------------------------------------------------

void Connection::ConnectUpstream() {
    auto self = shared_from_this();
    connectTimer_.expires_after(std::min<Clock::duration>(
        kConnectTimeout, std::chrono::seconds(config_->idleTimeoutSeconds)));
    connectTimer_.async_wait(asio::bind_executor(strand_, [self](asio::error_code ec) {
        if (ec || self->closed_) return;
        asio::error_code ignored;
        self->resolver_.cancel();
        self->server_.close(ignored);  // the pending connect fails with operation_aborted
    }));
    resolver_.async_resolve(
        config_->upstream.host, std::to_string(config_->upstream.port),
        asio::bind_executor(strand_, [self](asio::error_code ec, asio::ip::tcp::resolver::results_type found) {
            if (self->closed_) return;
            if (ec) {
                self->Refuse("-ERR upstream server unavailable\r\n", "resolve: " + ec.message());
                return;
            }
            asio::async_connect(
                self->server_, found,
                asio::bind_executor(self->strand_, [self](asio::error_code ec2, const asio::ip::tcp::endpoint&) {
                    if (self->closed_) return;
                    self->connectTimer_.cancel();
                    if (ec2) {
                        self->Refuse("-ERR upstream server unavailable\r\n", "connect: " + ec2.message());
                        return;
                    }
                    asio::error_code ignored;
                    self->client_.set_option(asio::ip::tcp::no_delay(true), ignored);
                    self->server_.set_option(asio::ip::tcp::no_delay(true), ignored);
                    self->lastActivity_ = Clock::now();
                    self->CheckIdle();
                    self->Post([raw = self.get()] { raw->Open(); });
                }));
        }));
}

void Connection::Refuse(const std::string& greeting, const std::string& reason) {
    Log(LogLevel::Warn, LogLine("upstream-failed").Add("conn", id_).Add("upstream", config_->upstream.Text())
                            .Add("reason", reason));
    Enqueue(kClient, greeting.data(), greeting.size());
    CloseAfterFlush("upstream unavailable");
}

void Connection::ReadMore(Side side) {
    if (closed_ || draining_) return;
    Socket(side).async_read_some(
        asio::buffer(readBuffer_[side]),
        asio::bind_executor(strand_, [self = shared_from_this(), side](asio::error_code ec, size_t n) {
            if (self->closed_ || self->draining_) return;
            if (ec) {
                const std::string why = ec == asio::error::eof ? std::string("closed") : ec.message();
                self->Post([raw = self.get(), side, why] { raw->OnReadEnded(side, why); });
                return;
            }
            self->lastActivity_ = Clock::now();
            std::vector<char> bytes(self->readBuffer_[side].begin(), self->readBuffer_[side].begin() + n);
            self->Post([raw = self.get(), side, bytes = std::move(bytes)]() mutable {
                raw->OnChunk(side, std::move(bytes));
            });
        }));
}

void Connection::WriteNext(Side side) {
    Outbound& o = out_[side];
    {
        std::lock_guard lock(mutex_);
        if (o.pending.empty() || closed_) {
            o.writing = false;
            room_.notify_all();
        } else {
            o.inFlight.swap(o.pending);
            o.pending.clear();
        }
    }
    if (o.inFlight.empty()) {
        MaybeFinishDrain();
        return;
    }
    asio::async_write(Socket(side), asio::buffer(o.inFlight),
                      asio::bind_executor(strand_, [self = shared_from_this(), side](asio::error_code ec, size_t) {
                          Outbound& out = self->out_[side];
                          {
                              std::lock_guard lock(self->mutex_);
                              out.queued -= out.inFlight.size();
                          }
                          self->room_.notify_all();
                          out.written += out.inFlight.size();
                          out.inFlight.clear();
                          if (self->closed_) return;
                          if (ec) {
                              self->CloseOnStrand(std::string(side == kClient ? "client" : "server") +
                                                  " write failed: " + ec.message());
                              return;
                          }
                          self->lastActivity_ = Clock::now();
                          self->WriteNext(side);
                      }));
}

void Connection::CheckIdle() {
    if (closed_) return;
    const auto idle = std::chrono::seconds(config_->idleTimeoutSeconds);
    if (!busy_.load() && Clock::now() - lastActivity_ > idle) {
        CloseOnStrand("idle time-out");
        return;
    }
    idleTimer_.expires_after(kIdleCheck);
    idleTimer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code ec) {
        if (!ec) self->CheckIdle();
    }));
}

void Connection::MaybeFinishDrain() {
    if (!draining_ || closed_) return;
    {
        std::lock_guard lock(mutex_);
        if (out_[kClient].queued != 0 || out_[kServer].queued != 0) return;
    }
    CloseOnStrand(closeReason_);
}

void Connection::CloseOnStrand(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    closing_.store(true);
    asio::error_code ignored;
    resolver_.cancel();
    connectTimer_.cancel();
    idleTimer_.cancel();
    drainTimer_.cancel();
    for (const Side side : {kClient, kServer}) {
        Socket(side).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        Socket(side).close(ignored);
    }
    {
        std::lock_guard lock(mutex_);
        for (Outbound& o : out_) {
            o.closed = true;
            o.pending.clear();
        }
    }
    room_.notify_all();
    Log(LogLevel::Info, LogLine("close")
                            .Add("conn", id_)
                            .Add("reason", reason)
                            .Add("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    Clock::now() - started_)
                                                    .count())
                            .Add("c2s", out_[kServer].written)
                            .Add("s2c", out_[kClient].written));
    Post([this] { Finish(); });
}

// ---- any thread ---------------------------------------------------------------

void Connection::Enqueue(Side side, const char* data, size_t size) {
    if (size == 0) return;
    Outbound& o = out_[side];
    std::lock_guard lock(mutex_);
    if (o.closed) return;
    o.pending.append(data, size);
    o.queued += size;
    if (!o.writing) {
        o.writing = true;
        asio::post(strand_, [self = shared_from_this(), side] { self->WriteNext(side); });
    }
}

void Connection::ToClient(const char* data, size_t size) {
    if (!gated_.load()) {
        Enqueue(kClient, data, size);
        return;
    }
    CommandGate::ReplyEvent event;
    bool held = false;
    {
        std::lock_guard lock(gateMutex_);
        gateOut_.clear();
        event = gate_.ToClient(std::string_view(data, size), gateOut_);
        held = gate_.Held() > 0;
        Enqueue(kClient, gateOut_.data(), gateOut_.size());
    }
    if (event == CommandGate::ReplyEvent::kRetrievalEnded) tracker_.ReplyEnded();
    // The worker passes held bytes on after each chunk it handles; a reply ended
    // from another thread must not leave them waiting for the next chunk.
    if (event != CommandGate::ReplyEvent::kNone && held &&
        std::this_thread::get_id() != worker_.get_id()) {
        Post([this] { PassClientBytes(); });
    }
}

void Connection::CloseAfterFlush(const std::string& reason) {
    closing_.store(true);
    asio::post(strand_, [self = shared_from_this(), reason] {
        if (self->closed_ || self->draining_) return;
        self->draining_ = true;
        self->closeReason_ = reason;
        self->drainTimer_.expires_after(kFlushTimeout);
        self->drainTimer_.async_wait(asio::bind_executor(self->strand_, [self](asio::error_code ec) {
            if (!ec) self->CloseOnStrand(self->closeReason_ + " (flush timed out)");
        }));
        self->MaybeFinishDrain();
    });
}

void Connection::Post(std::function<void()> job) {
    {
        std::lock_guard lock(jobsMutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    jobsReady_.notify_one();
}

int32_t Connection::SendThunk(uint64_t user, int32_t direction, const void* data, uint32_t length,
                              int32_t keepAlive, int32_t step) {
    return reinterpret_cast<Connection*>(user)->PluginSend(direction, data, length, keepAlive, step);
}

int32_t Connection::PluginSend(int32_t direction, const void* data, uint32_t length, int32_t keepAlive,
                               int32_t step) noexcept {
    if ((direction != KYPH_TO_SERVER && direction != KYPH_TO_CLIENT) || (length > 0 && data == nullptr)) {
        return -1;
    }
    try {
        if (step == KYPH_STEP_PENDING) pendingStep_.store(true);
        else if (step == KYPH_STEP_LAST) finalNotice_.store(true);
        const char* bytes = static_cast<const char*>(data);
        const Side to = direction == KYPH_TO_SERVER ? kServer : kClient;
        if (to == kClient && poisoned_.load()) return 0;  // nothing more of this message may reach the client
        if (to == kServer) {
            tracker_.SentToServer(length, keepAlive != 0);
        } else {
            tracker_.SentToClient(bytes, length, keepAlive != 0, step, true);
        }
        pluginBytes_.fetch_add(length);
        if (to == kClient) ToClient(bytes, length);
        else Enqueue(kServer, bytes, length);
        return 0;
    } catch (...) {
        return -1;
    }
}

// ---- worker -------------------------------------------------------------------

bool Connection::Closing() const { return closing_.load(); }

void Connection::WorkerLoop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(jobsMutex_);
            jobsReady_.wait(lock, [&] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        std::lock_guard lock(jobsMutex_);
        if (stopping_) {
            jobs_.clear();
            break;
        }
    }
    asio::post(context_.io, [context = &context_, id = id_] { context->ended(id); });
}

void Connection::Open() {
    if (Closing()) return;
    // The lookup walks the system's connection tables, which can take long: only a
    // filter entry that names a program needs it.
    const auto filters = config_->EffectiveFilters();
    if (std::any_of(filters.begin(), filters.end(), [](const FilterRule& r) { return !r.program.empty(); })) {
        program_ = host_os::ProgramOfPeer(clientPeer_, clientLocal_);
    }
    clientText_ = EndpointText(clientPeer_);
    upstreamText_ = config_->upstream.Text();
    info_ = ConnectionInfo{};
    info_.value0 = static_cast<int32_t>(id_);  // comes back in every ScanInfo of the session
    info_.value1 = listenPort_;
    info_.value2 = clientPeer_.port();
    info_.port = listenPort_;
    info_.name1 = clientText_.c_str();
    info_.name2 = upstreamText_.c_str();
    info_.processName = program_.empty() ? nullptr : program_.c_str();
    const int32_t answer = context_.plugin.IsSupport(0, &info_, 0, 0);
    if (answer == 0) {
        gated_.store(true);
        session_ = context_.plugin.CreateCtx(&info_, &Connection::SendThunk, reinterpret_cast<uint64_t>(this));
        if (session_ == nullptr) {
            Log(LogLevel::Error, LogLine("plugin-session-failed").Add("conn", id_));
            Close("no plug-in session");
            return;
        }
    }
    Log(LogLevel::Info, LogLine("open")
                            .Add("conn", id_)
                            .Add("client", clientText_)
                            .Add("program", program_.empty() ? std::string("-") : Utf16ToUtf8(program_))
                            .Add("upstream", upstreamText_)
                            .Add("scan", session_ != nullptr ? "yes" : "no (not taken by the filter)"));
    for (const Side side : {kClient, kServer}) {
        asio::post(strand_, [self = shared_from_this(), side] { self->ReadMore(side); });
    }
}

void Connection::OnChunk(Side from, std::vector<char> bytes) {
    if (Closing()) return;
    if (session_ == nullptr) {
        Enqueue(Other(from), bytes.data(), bytes.size());
        ResumeReading(from);
        return;
    }
    if (from == kClient) {
        size_t held = 0;
        {
            std::lock_guard lock(gateMutex_);
            gate_.FromClient(std::string_view(bytes.data(), bytes.size()));
        }
        PassClientBytes();
        {
            std::lock_guard lock(gateMutex_);
            held = gate_.Held();
        }
        if (held > CommandGate::kHeldLimit) {
            Log(LogLevel::Warn, LogLine("client-flood").Add("conn", id_).Add("held", held)
                                    .Add("limit", CommandGate::kHeldLimit));
            Close("client sent too much without reading its replies");
            return;
        }
    } else {
        tracker_.ServerBytes(bytes.data(), bytes.size());
        const int32_t result = CallPlugin(KYPH_KIND_SERVER, bytes.data(), bytes.size());
        Act(result, KYPH_KIND_SERVER, bytes.data(), bytes.size());
        RememberServerLine(bytes.data(), bytes.size());
        RunPendingSteps();
        PassClientBytes();  // the reply may have ended: the next command can go
    }
    ResumeReading(from);
}

void Connection::PassClientBytes() {
    // One command line at a time, each with every step it brings, before the next.
    while (!Closing() && session_ != nullptr) {
        std::string piece;
        {
            std::lock_guard lock(gateMutex_);
            piece = gate_.TakeNext();
        }
        if (piece.empty()) return;
        tracker_.ClientBytes(piece.data(), piece.size());
        const int32_t result = CallPlugin(KYPH_KIND_CLIENT, piece.data(), piece.size());
        Act(result, KYPH_KIND_CLIENT, piece.data(), piece.size());
        RunPendingSteps();
    }
}

void Connection::OnReadEnded(Side side, const std::string& reason) {
    CloseAfterFlush(std::string(side == kClient ? "client " : "server ") + reason);
}

void Connection::OnShutdown() {
    if (Closing()) return;
    if (session_ != nullptr) {
        // The session was marked by KyphDisconnectAllSessions; each call plays one step.
        const int32_t result = CallPlugin(KYPH_KIND_PENDING, nullptr, 0);
        Act(result, KYPH_KIND_PENDING, nullptr, 0);
        RunPendingSteps();
    }
    CloseAfterFlush("shutdown");
}

void Connection::Finish() {
    if (session_ != nullptr) {
        context_.plugin.FreeContext(session_);  // joins the session's keep-alive threads
        session_ = nullptr;
    }
    std::lock_guard lock(jobsMutex_);
    stopping_ = true;
}

int32_t Connection::CallPlugin(int32_t kind, const char* data, size_t size) {
    pendingStep_.store(false);
    busy_.store(true);
    const int32_t result = context_.plugin.ScanData(session_, data, static_cast<uint32_t>(size), kind);
    busy_.store(false);
    if (LogEnabled(LogLevel::Debug)) {
        Log(LogLevel::Debug, LogLine("plugin-call").Add("conn", id_).Add("kind", kind).Add("bytes", size)
                                 .Add("result", ResultName(result)).Add("pending", pendingStep_.load()));
    }
    return result;
}

void Connection::Act(int32_t result, int32_t kind, const char* data, size_t size) {
    if (poisoned_.load()) {
        Close("message withheld: no notice could be made");
        return;
    }
    switch (result) {
        case KYPH_FORWARD:
        case KYPH_INCOMPLETE:
            if (size > 0) {
                if (kind == KYPH_KIND_CLIENT) {
                    tracker_.SentToServer(size, false);
                    Enqueue(kServer, data, size);
                } else {
                    tracker_.SentToClient(data, size, false, KYPH_STEP_NONE, false);
                    ToClient(data, size);
                }
            }
            break;
        case KYPH_HANDLED:
            break;
        case KYPH_FINISHED:
            CloseAfterFlush("session finished");
            break;
        case KYPH_ABORT:
            HandleAbort(kind, data, size);
            break;
        default:
            Log(LogLevel::Error, LogLine("plugin-result").Add("conn", id_).Add("result", result));
            Close("unexpected plug-in result");
            break;
    }
    if (finalNotice_.load()) CloseAfterFlush("polite shutdown");
}

void Connection::HandleAbort(int32_t kind, const char* data, size_t size) {
    const std::string head = serverLineHead_ + std::string(data, std::min<size_t>(size, 4));
    if (kind == KYPH_KIND_SERVER && head.starts_with("-ERR")) {
        // The server refused the retrieval: the client hears so, and a fresh session
        // follows the rest of the conversation.
        tracker_.SentToClient(data, size, false, KYPH_STEP_NONE, false);
        ToClient(data, size);
        tracker_.Refused();
        context_.plugin.FreeContext(session_);
        session_ = context_.plugin.CreateCtx(&info_, &Connection::SendThunk, reinterpret_cast<uint64_t>(this));
        Log(LogLevel::Warn, LogLine("plugin-abort").Add("conn", id_).Add("cause", "negative-status")
                                .Add("action", session_ != nullptr ? "new-session" : "close"));
        if (session_ == nullptr) Close("no plug-in session");
        return;
    }
    Log(LogLevel::Warn, LogLine("plugin-abort").Add("conn", id_).Add("kind", kind).Add("action", "close"));
    Close("plug-in aborted the session");
}

void Connection::RememberServerLine(const char* data, size_t size) {
    const char* end = data + size;
    const char* last = nullptr;
    for (const char* p = end; p != data; --p) {
        if (p[-1] == '\n') {
            last = p;
            break;
        }
    }
    if (last != nullptr) serverLineHead_.assign(last, std::min<size_t>(4, static_cast<size_t>(end - last)));
    else serverLineHead_.append(data, std::min(size, 4 - std::min<size_t>(4, serverLineHead_.size())));
}

void Connection::RunPendingSteps() {
    int empty = 0;
    while (pendingStep_.load() && !Closing()) {
        WaitForRoom(kClient);
        WaitForRoom(kServer);
        if (Closing()) break;
        const uint64_t before = pluginBytes_.load();
        const int32_t result = CallPlugin(KYPH_KIND_PENDING, nullptr, 0);
        Act(result, KYPH_KIND_PENDING, nullptr, 0);
        if (pluginBytes_.load() != before) {
            empty = 0;
        } else if (++empty >= kMaxEmptySteps) {
            Log(LogLevel::Error, LogLine("plugin-stuck").Add("conn", id_).Add("steps", empty));
            Close("plug-in steps sent nothing");
            break;
        }
    }
}

void Connection::WaitForRoom(Side side) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return out_[side].closed || out_[side].queued < kHighWater; });
}

void Connection::ResumeReading(Side side) {
    if (Closing()) return;
    WaitForRoom(Other(side));
    if (Closing()) return;
    asio::post(strand_, [self = shared_from_this(), side] { self->ReadMore(side); });
}

}  // namespace host
