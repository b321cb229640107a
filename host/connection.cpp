#include "host/connection.h"

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <exception>

#include "host/log.h"
#include "host/platform/host_os.h"
#include "host/utf.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kFlushTimeout = std::chrono::seconds(10);
constexpr auto kIdleCheck = std::chrono::seconds(1);

std::string EndpointText(const tcp::endpoint& e) {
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

Connection::Connection(ConnectionContext& context, uint32_t id, std::shared_ptr<asio::io_context> io,
                       tcp::socket client, uint16_t listenPort, std::shared_ptr<const Config> config)
    : context_(context),
      id_(id),
      listenPort_(listenPort),
      config_(std::move(config)),
      io_(std::move(io)),
      work_(io_->get_executor()),
      client_(std::move(client)),
      server_(*io_),
      connectTimer_(*io_),
      idleTimer_(*io_),
      drainTimer_(*io_),
      gate_(CommandGate::Options{config_->top == TopPolicy::Refuse}),
      tracker_(id) {
    readBuffer_[kClient].resize(kReadSize);
    readBuffer_[kServer].resize(kReadSize);
}

Connection::~Connection() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

void Connection::Start() {
    asio::error_code ignored;
    clientPeer_ = client_.remote_endpoint(ignored);
    clientLocal_ = client_.local_endpoint(ignored);
    started_ = Clock::now();
    asio::post(*io_, [this] { ConnectUpstream(); });
    std::lock_guard lock(threadMutex_);  // the thread may end, and be joined, before it is stored
    thread_ = std::thread(&Connection::Run, this);
}

void Connection::Shutdown() {
    asio::post(*io_, [this] { OnShutdown(); });
}

void Connection::Close(const std::string& reason) {
    closing_.store(true);
    asio::post(*io_, [this, reason] { CloseNow(reason); });
}

void Connection::Join() {
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Connection::BeforeScan() {
    if (std::this_thread::get_id() != threadId_) return;  // only the connection's own call may write here
    std::lock_guard lock(mutex_);
    for (const Side side : {kClient, kServer}) {
        asio::error_code ignored;  // met again by the connection's own write after the call
        if (!out_[side].closed) WriteQueued(side, ignored);
    }
}

void Connection::OnScanReport(const ScanReport& report) {
    tracker_.Scanned(report);
    if (report.failClosed) poisoned_.store(true);
}

// ---- the connection's thread ----------------------------------------------------

void Connection::Run() {
    threadId_ = std::this_thread::get_id();
    try {
        io_->run();  // until CloseNow stops it
    } catch (const std::exception& e) {
        Log(LogLevel::Error, LogLine("connection-failed").Add("conn", id_).Add("reason", e.what()));
    } catch (...) {
        Log(LogLevel::Error, LogLine("connection-failed").Add("conn", id_).Add("reason", "unknown"));
    }
    try {
        CloseNow("internal error");  // does nothing after a close
    } catch (...) {
    }
    if (session_ != nullptr) {
        context_.plugin.FreeContext(session_);  // joins the session's keep-alive threads
        session_ = nullptr;
    }
    asio::post(context_.io, [context = &context_, id = id_] { context->ended(id); });
}

void Connection::ConnectUpstream() {
    connectTimer_.expires_after(std::min<Clock::duration>(
        kConnectTimeout, std::chrono::seconds(config_->idleTimeoutSeconds)));
    connectTimer_.async_wait([this](const asio::error_code& ec) {
        if (ec || closed_) return;
        asio::error_code ignored;
        if (resolver_) resolver_->cancel();
        server_.close(ignored);  // the pending connect fails with operation_aborted
    });
    asio::error_code notAddress;
    const asio::ip::address address = asio::ip::make_address(config_->upstream.host, notAddress);
    if (!notAddress) {
        // An address needs no lookup, and no resolver thread.
        Connect({tcp::endpoint(address, config_->upstream.port)});
        return;
    }
    resolver_ = std::make_unique<tcp::resolver>(*io_);
    resolver_->async_resolve(config_->upstream.host, std::to_string(config_->upstream.port),
                             [this](const asio::error_code& ec, const tcp::resolver::results_type& found) {
                                 if (closed_) return;
                                 if (ec) {
                                     Refuse("-ERR upstream server unavailable\r\n", "resolve: " + ec.message());
                                     return;
                                 }
                                 std::vector<tcp::endpoint> endpoints;
                                 for (const auto& entry : found) endpoints.push_back(entry.endpoint());
                                 Connect(endpoints);
                             });
}

void Connection::Connect(const std::vector<tcp::endpoint>& endpoints) {
    asio::async_connect(server_, endpoints, [this](const asio::error_code& ec, const tcp::endpoint&) {
        if (closed_) return;
        connectTimer_.cancel();
        if (ec) {
            Refuse("-ERR upstream server unavailable\r\n", "connect: " + ec.message());
            return;
        }
        Connected();
    });
}

void Connection::Connected() {
    asio::error_code ignored;
    for (const Side side : {kClient, kServer}) {
        Socket(side).set_option(tcp::no_delay(true), ignored);
        // Keep-alive threads write during plug-in calls and must never wait on a peer.
        Socket(side).non_blocking(true, ignored);
    }
    lastActivity_ = Clock::now();
    CheckIdle();
    Open();
}

void Connection::Refuse(const std::string& greeting, const std::string& reason) {
    Log(LogLevel::Warn, LogLine("upstream-failed").Add("conn", id_).Add("upstream", config_->upstream.Text())
                            .Add("reason", reason));
    Enqueue(kClient, greeting.data(), greeting.size());
    CloseAfterFlush("upstream unavailable");
}

void Connection::Open() {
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
            CloseNow("no plug-in session");
            return;
        }
    }
    Log(LogLevel::Info, LogLine("open")
                            .Add("conn", id_)
                            .Add("client", clientText_)
                            .Add("program", program_.empty() ? std::string("-") : Utf16ToUtf8(program_))
                            .Add("upstream", upstreamText_)
                            .Add("scan", session_ != nullptr ? "yes" : "no (not taken by the filter)"));
    ArmReads();
}

void Connection::ReadMore(Side side) {
    if (closed_ || draining_ || reading_[side]) return;
    reading_[side] = true;
    Socket(side).async_read_some(asio::buffer(readBuffer_[side]),
                                 [this, side](const asio::error_code& ec, size_t n) { OnRead(side, ec, n); });
}

void Connection::OnRead(Side side, const asio::error_code& ec, size_t size) {
    reading_[side] = false;
    if (closed_ || draining_ || Closing()) return;
    if (ec) {
        const std::string why = ec == asio::error::eof ? std::string("closed") : ec.message();
        CloseAfterFlush(std::string(side == kClient ? "client " : "server ") + why);
        return;
    }
    lastActivity_ = Clock::now();
    const char* data = readBuffer_[side].data();
    if (session_ == nullptr) {
        Enqueue(Other(side), data, size);
        ArmReads();
        return;
    }
    if (side == kClient) {
        {
            std::lock_guard lock(gateMutex_);
            gate_.FromClient(std::string_view(data, size));
        }
        Pump();
        size_t held = 0;
        {
            std::lock_guard lock(gateMutex_);
            held = gate_.Held();
        }
        if (held > CommandGate::kHeldLimit) {
            Log(LogLevel::Warn, LogLine("client-flood").Add("conn", id_).Add("held", held)
                                    .Add("limit", CommandGate::kHeldLimit));
            CloseNow("client sent too much without reading its replies");
        }
        return;
    }
    tracker_.ServerBytes(data, size);
    const int32_t result = CallPlugin(KYPH_KIND_SERVER, data, size);
    Act(result, KYPH_KIND_SERVER, data, size);
    RememberServerLine(data, size);
    Pump();  // the steps it brought, then the next command if the reply has ended
}

bool Connection::HasRoom(Side side) {
    std::lock_guard lock(mutex_);
    return out_[side].closed || out_[side].Queued() < kHighWater;
}

void Connection::ArmReads() {
    if (closed_ || draining_ || Closing()) return;
    if (HasRoom(kServer)) ReadMore(kClient);
    // The server is not read while the plug-in has a step to play.
    if (!pendingStep_.load() && HasRoom(kClient)) ReadMore(kServer);
}

void Connection::Pump() {
    if (pumping_) return;
    pumping_ = true;
    while (!Closing() && session_ != nullptr) {
        if (pendingStep_.load()) {
            if (!HasRoom(kClient) || !HasRoom(kServer)) {
                Flush(kClient);
                Flush(kServer);
                if (Closing() || !HasRoom(kClient) || !HasRoom(kServer)) break;  // OnWritable pumps again
            }
            const uint64_t before = pluginBytes_.load();
            const int32_t result = CallPlugin(KYPH_KIND_PENDING, nullptr, 0);
            Act(result, KYPH_KIND_PENDING, nullptr, 0);
            if (pluginBytes_.load() != before) {
                emptySteps_ = 0;
            } else if (++emptySteps_ >= kMaxEmptySteps) {
                Log(LogLevel::Error, LogLine("plugin-stuck").Add("conn", id_).Add("steps", emptySteps_));
                CloseNow("plug-in steps sent nothing");
            }
            continue;
        }
        if (shutdownAsked_) break;  // the session plays its shutdown; no more commands
        // One command line at a time, each with every step it brings, before the next.
        CommandGate::Command command;
        {
            std::lock_guard lock(gateMutex_);
            command = gate_.TakeNext();
        }
        if (command.Empty()) break;
        if (!command.answer.empty()) {
            // Answered here: neither the plug-in nor the server sees the line.
            std::string_view why(command.answer);
            why.remove_prefix(std::string_view("-ERR ").size());
            why.remove_suffix(std::string_view("\r\n").size());
            Log(LogLevel::Info, LogLine("command-refused").Add("conn", id_).Add("reason", why));
            Enqueue(kClient, command.answer.data(), command.answer.size());
            continue;
        }
        Note(command);
        const int32_t result = CallPlugin(KYPH_KIND_CLIENT, command.line.data(), command.line.size());
        Act(result, KYPH_KIND_CLIENT, command.line.data(), command.line.size());
    }
    pumping_ = false;
    // What the calls sent, in one write a direction.
    Flush(kClient);
    Flush(kServer);
    if (shutdownAsked_ && !pendingStep_.load()) CloseAfterFlush("shutdown");
    ArmReads();
}

bool Connection::WriteQueued(Side side, asio::error_code& failure) {
    Outbound& o = out_[side];
    while (o.sent < o.bytes.size()) {
        asio::error_code ec;
        const size_t n = Socket(side).write_some(asio::buffer(o.bytes.data() + o.sent, o.bytes.size() - o.sent), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
            failure = ec;
            break;
        }
        o.sent += n;
        o.written += n;
    }
    if (o.sent == o.bytes.size()) {
        o.bytes.clear();  // keeps its capacity for the next bytes
        o.sent = 0;
        return true;
    }
    // Written bytes are dropped once they are half the buffer: each byte moves at most once.
    if (o.sent * 2 >= o.bytes.size()) {
        o.bytes.erase(0, o.sent);
        o.sent = 0;
    }
    return false;
}

void Connection::Flush(Side side) {
    asio::error_code failure;
    bool wait = false;
    bool wrote = false;
    {
        std::lock_guard lock(mutex_);
        Outbound& o = out_[side];
        o.wake = false;
        if (o.closed || o.Queued() == 0) return;
        const uint64_t before = o.written;
        if (!WriteQueued(side, failure) && !failure && !o.waiting) {
            o.waiting = true;
            wait = true;
        }
        wrote = o.written != before;
    }
    if (failure) {
        CloseNow(std::string(side == kClient ? "client" : "server") + " write failed: " + failure.message());
        return;
    }
    if (wrote) lastActivity_ = Clock::now();
    if (wait) {
        Socket(side).async_wait(tcp::socket::wait_write,
                                [this, side](const asio::error_code& ec) { OnWritable(side, ec); });
    }
    if (draining_) MaybeFinishDrain();
}

void Connection::OnWritable(Side side, const asio::error_code& ec) {
    {
        std::lock_guard lock(mutex_);
        out_[side].waiting = false;
    }
    if (closed_) return;
    if (ec) {
        CloseNow(std::string(side == kClient ? "client" : "server") + " write failed: " + ec.message());
        return;
    }
    Flush(side);
    if (!draining_) Pump();  // room again: a step, or a read, may go on
}

void Connection::CheckIdle() {
    if (closed_) return;
    const auto idle = std::chrono::seconds(config_->idleTimeoutSeconds);
    if (Clock::now() - lastActivity_ > idle) {
        CloseNow("idle time-out");
        return;
    }
    idleTimer_.expires_after(kIdleCheck);
    idleTimer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) CheckIdle();
    });
}

void Connection::CloseAfterFlush(const std::string& reason) {
    closing_.store(true);
    if (closed_ || draining_) return;
    draining_ = true;
    closeReason_ = reason;
    drainTimer_.expires_after(kFlushTimeout);
    drainTimer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) CloseNow(closeReason_ + " (flush timed out)");
    });
    MaybeFinishDrain();
}

void Connection::MaybeFinishDrain() {
    if (!draining_ || closed_) return;
    {
        std::lock_guard lock(mutex_);
        if (out_[kClient].Queued() != 0 || out_[kServer].Queued() != 0) return;
    }
    CloseNow(closeReason_);
}

void Connection::CloseNow(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    closing_.store(true);
    uint64_t written[2] = {0, 0};
    {
        // Before the sockets close: no keep-alive thread writes to them after this.
        std::lock_guard lock(mutex_);
        for (Outbound& o : out_) {
            o.closed = true;
            o.bytes.clear();
            o.sent = 0;
        }
        written[kClient] = out_[kClient].written;
        written[kServer] = out_[kServer].written;
    }
    asio::error_code ignored;
    if (resolver_) resolver_->cancel();
    connectTimer_.cancel();
    idleTimer_.cancel();
    drainTimer_.cancel();
    for (const Side side : {kClient, kServer}) {
        Socket(side).shutdown(tcp::socket::shutdown_both, ignored);
        Socket(side).close(ignored);
    }
    tracker_.Closed();
    Log(LogLevel::Info, LogLine("close")
                            .Add("conn", id_)
                            .Add("reason", reason)
                            .Add("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    Clock::now() - started_)
                                                    .count())
                            .Add("c2s", written[kServer])
                            .Add("s2c", written[kClient]));
    io_->stop();  // Run frees the session once the handler in progress has returned
}

void Connection::OnShutdown() {
    if (Closing()) return;
    shutdownAsked_ = true;
    if (session_ != nullptr) {
        // The session was marked by KyphDisconnectAllSessions; each call plays one step.
        const int32_t result = CallPlugin(KYPH_KIND_PENDING, nullptr, 0);
        Act(result, KYPH_KIND_PENDING, nullptr, 0);
    }
    Pump();  // plays the steps as room allows, then flushes and closes
}

int32_t Connection::CallPlugin(int32_t kind, const char* data, size_t size) {
    if (kind != KYPH_KIND_PENDING) emptySteps_ = 0;
    pendingStep_.store(false);
    {
        std::lock_guard lock(mutex_);
        inCall_ = true;
    }
    const int32_t result = context_.plugin.ScanData(session_, data, static_cast<uint32_t>(size), kind);
    {
        std::lock_guard lock(mutex_);
        inCall_ = false;
    }
    lastActivity_ = Clock::now();  // a long scan is not idleness
    if (LogEnabled(LogLevel::Debug)) {
        Log(LogLevel::Debug, LogLine("plugin-call").Add("conn", id_).Add("kind", kind).Add("bytes", size)
                                 .Add("result", ResultName(result)).Add("pending", pendingStep_.load()));
    }
    return result;
}

void Connection::Act(int32_t result, int32_t kind, const char* data, size_t size) {
    if (poisoned_.load()) {
        CloseNow("message withheld: the client is to retry later");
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
            CloseNow("unexpected plug-in result");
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
        if (session_ == nullptr) CloseNow("no plug-in session");
        return;
    }
    Log(LogLevel::Warn, LogLine("plugin-abort").Add("conn", id_).Add("kind", kind).Add("action", "close"));
    CloseNow("plug-in aborted the session");
}

void Connection::Note(const CommandGate::Command& command) {
    switch (command.kind) {
        case CommandGate::Command::Kind::kRetrieval:
            tracker_.Retrieving(command.message, command.topLines);
            break;
        case CommandGate::Command::Kind::kHeadersOnly:
            Log(LogLevel::Info, LogLine("unscanned").Add("conn", id_).Add("msg", command.message)
                                    .Add("reason", "headers-only").Add("command", "top"));
            break;
        case CommandGate::Command::Kind::kOther:
            break;
    }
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

// ---- any thread -------------------------------------------------------------------

template <typename Append>
void Connection::EnqueueWith(Side side, Append&& append) {
    Outbound& o = out_[side];
    const bool here = std::this_thread::get_id() == threadId_;
    bool flush = false;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (o.closed) return;
        const size_t before = o.bytes.size();
        append(o.bytes);
        if (o.bytes.size() == before) return;
        if (inCall_) {
            // Inside a call the connection's thread leaves its own sends queued until
            // the call returns. Another thread (a keep-alive) writes the queue itself:
            // nothing else touches the socket until the call has returned, which
            // takes this lock. What the socket does not take, or a failure, is left
            // to the connection's thread.
            asio::error_code ignored;
            if (!here) WriteQueued(side, ignored);
        } else if (here) {
            flush = true;
        } else if (!o.wake) {
            o.wake = true;
            wake = true;
        }
    }
    if (flush) Flush(side);
    if (wake) asio::post(*io_, [this, side] { Flush(side); });
}

void Connection::Enqueue(Side side, const char* data, size_t size) {
    EnqueueWith(side, [&](std::string& queue) { queue.append(data, size); });
}

void Connection::ToClient(const char* data, size_t size) {
    if (!gated_.load()) {
        Enqueue(kClient, data, size);
        return;
    }
    CommandGate::ReplyEvent event = CommandGate::ReplyEvent::kNone;
    bool held = false;
    {
        // The gate writes what the client is to get straight into the queue.
        std::lock_guard lock(gateMutex_);
        EnqueueWith(kClient, [&](std::string& queue) {
            event = gate_.ToClient(std::string_view(data, size), queue);
            held = gate_.Held() > 0;
        });
    }
    if (event == CommandGate::ReplyEvent::kRetrievalEnded) tracker_.ReplyEnded();
    // The connection's thread passes held bytes on after each call; a reply ended
    // from another thread must not leave them waiting for the next chunk.
    if (event != CommandGate::ReplyEvent::kNone && held && std::this_thread::get_id() != threadId_) {
        asio::post(*io_, [this] { Pump(); });
    }
}

bool Connection::WithholdOverLimit() {
    // The plug-in delivers an unscanned message only when it is over the limit; with
    // retry-later not a byte of it goes out, and the connection closes before its end.
    if (config_->overLimit != OverLimitPolicy::RetryLater || !tracker_.DeliveringUnscanned()) return false;
    tracker_.Withhold("unscanned:over-limit");
    poisoned_.store(true);
    return true;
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
        if (to == kClient && keepAlive == 0 && step == KYPH_STEP_PENDING && WithholdOverLimit()) return 0;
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

}  // namespace host
