// The relay and the way it drives the plug-in, with an in-process fake plug-in, a
// scripted upstream server and real loopback sockets.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>
#include <utility>

#include "host/event_loops.h"
#include "host/host_clock.h"
#include "host/host_services.h"
#include "host/log.h"
#include "host/platform/process.h"
#include "host/plugin_api.h"
#include "host/proxy.h"
#include "host/stream.h"
#include "host/tls.h"
#include "tests/support/fake_plugin.h"

#ifdef _WIN32
#include <asio/detail/thread.hpp>
#include <asio/detail/win_thread.hpp>
#endif

namespace host {

#if KYPH_HOST_TLS
// tls_test.cpp: the proxy's certificate, and a client that trusts it.
std::shared_ptr<TlsContext> TestServerTls();
std::shared_ptr<TlsContext> TestClientTls();
#endif

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

#ifdef _WIN32
// gtest brought pthread.h before Asio here, the host's own files bring Asio first: both
// must get the same thread type, or an io_context's timer thread is never joined and
// writes into the io_context's memory after it is freed.
static_assert(std::is_same_v<asio::detail::thread, asio::detail::win_thread>,
              "Asio's configuration must come before pthread.h in every file");
#endif

// The fake plug-in: tests/support/fake_plugin.h.
using kyph_test::FakePlugin;
using kyph_test::FakeSession;

// ---- peers ---------------------------------------------------------------------

// A socket whose reads are bounded: a silent peer cannot hang a test.
class Peer {
public:
    explicit Peer(tcp::socket socket) : socket_(std::move(socket)) { socket_.non_blocking(true); }
    Peer(asio::io_context& io, uint16_t port) : socket_(io) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket_.non_blocking(true);
    }
    void Send(std::string_view bytes) {
        socket_.non_blocking(false);
        asio::error_code ignored;
        asio::write(socket_, asio::buffer(bytes), ignored);
        socket_.non_blocking(true);
    }
    // Reads until `marker` has arrived after `from`, the peer closed, or 10 s passed; all read so far.
    std::string ReadUntil(std::string_view marker, size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got_.find(marker, from) == std::string::npos && !closed_ &&
               std::chrono::steady_clock::now() < deadline) {
            ReadSome();
        }
        return got_;
    }
    // The next CR LF line after `pos`, which it advances; false once the peer has closed.
    bool NextLine(size_t& pos, std::string& line) {
        ReadUntil("\r\n", pos);
        const size_t end = got_.find("\r\n", pos);
        if (end == std::string::npos) return false;
        line = got_.substr(pos, end - pos);
        pos = end + 2;
        return true;
    }
    bool WaitClosed(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!closed_ && std::chrono::steady_clock::now() < deadline) ReadSome();
        return closed_;
    }
    const std::string& Got() const { return got_; }
    // Ends the connection with a reset, as a client that crashed does.
    void Reset() {
        asio::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
        closed_ = true;
    }
    // Reads for `period`; false if the peer closed meanwhile.
    bool StaysOpen(std::chrono::milliseconds period) {
        const auto until = std::chrono::steady_clock::now() + period;
        while (!closed_ && std::chrono::steady_clock::now() < until) ReadSome();
        return !closed_;
    }

private:
    void ReadSome() {
        char buffer[65536];
        asio::error_code ec;
        const size_t n = socket_.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            std::this_thread::sleep_for(2ms);
        } else if (ec) {
            closed_ = true;
        } else {
            got_.append(buffer, n);
        }
    }
    tcp::socket socket_;
    std::string got_;
    bool closed_ = false;
};

// An upstream server that runs one script per accepted connection.
class FakeServer {
public:
    explicit FakeServer(std::function<void(Peer&)> script)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script_(std::move(script)) {
        // The address is taken once, before the accept thread uses the acceptor.
        asio::error_code ec;
        endpoint_ = acceptor_.local_endpoint(ec);
        if (ec) {
            ADD_FAILURE() << "fake server has no address: " << ec.message();
            return;  // no accept thread; Port() is 0, so nothing reaches it
        }
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket s(io_);
                asio::error_code ec;
                acceptor_.accept(s, ec);
                if (ec || stop_) return;
                ++started_;
                sessions_.emplace_back([this, s = std::move(s)]() mutable {
                    Peer peer(std::move(s));
                    script_(peer);
                    peer.WaitClosed();  // until the proxy lets go
                    std::lock_guard lock(mutex_);
                    transcripts_.push_back(peer.Got());
                });
            }
        });
    }
    ~FakeServer() {
        stop_ = true;
        if (thread_.joinable()) {
            asio::io_context io;
            tcp::socket wake(io);
            asio::error_code ec;
            wake.connect(endpoint_, ec);
            if (ec) acceptor_.close(ec);  // ends the accept some other way
            thread_.join();
        }
        for (std::thread& t : sessions_) t.join();
    }
    uint16_t Port() const { return endpoint_.port(); }
    // What the proxy sent on each connection, once every one has ended (or 10 s passed).
    std::vector<std::string> Transcripts() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (transcripts_.size() == started_.load() || std::chrono::steady_clock::now() > deadline) {
                    return transcripts_;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::endpoint endpoint_;
    std::function<void(Peer&)> script_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> started_{0};
    std::thread thread_;
    std::vector<std::thread> sessions_;  // accept thread only, joined after it
    std::mutex mutex_;
    std::vector<std::string> transcripts_;
};

// The proxy's log lines while it lives, in place of standard error.
class LogLines {
public:
    LogLines() {
        Logger::Instance().SetSink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogLines() {
        Logger::Instance().SetSink(nullptr);
        Logger::Instance().SetLevel(LogLevel::Info);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    std::vector<std::string> Matching(std::string_view part) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const std::string& l : lines_) {
            if (l.find(part) != std::string::npos) found.push_back(l);
        }
        return found;
    }
    // Waits up to 10 s for a line with `part`.
    bool WaitFor(std::string_view part) {
        for (int i = 0; i < 1000; ++i) {
            if (!Matching(part).empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Greets, then answers each line "X" with "+OK X"; "MAIL" gets `mail`.
std::function<void(Peer&)> EchoServer(std::string mail = "") {
    return [mail](Peer& p) {
        p.Send("+OK ready\r\n");
        size_t pos = 0;
        std::string line;
        while (p.NextLine(pos, line) && line != "QUIT") p.Send(line == "MAIL" ? mail : "+OK " + line + "\r\n");
    };
}

class ProxyTest : public ::testing::Test {
public:
    void SetUp() override {
        services_.Apply(Config{}, std::make_shared<BuiltinScanner>());
        services_.Install();
    }
    void TearDown() override {
        StopProxy();
        server_.reset();  // its connections have ended with the proxy's
    }

    FakeServer& StartServer(std::function<void(Peer&)> script) {
        server_ = std::make_unique<FakeServer>(std::move(script));
        return *server_;
    }

    // A server that greets, waits for "RETR 1" and answers it with `reply`.
    FakeServer& StartRetrServer(std::string reply) {
        return StartServer([reply = std::move(reply)](Peer& p) {
            p.Send("+OK ready\r\n");
            p.ReadUntil("RETR 1\r\n");
            p.Send(reply);
        });
    }

    void StartProxy(uint16_t upstream, std::function<void(Config&)> tweak = nullptr,
                    std::shared_ptr<TlsContext> serverTls = nullptr,
                    std::shared_ptr<TlsContext> upstreamTls = nullptr) {
        auto config = std::make_shared<Config>();
        config->listeners = {Listener{HostPort{"127.0.0.1", 0}}};
        config->upstream = HostPort{"127.0.0.1", upstream};
        if (tweak) tweak(*config);
        proxy_ = std::make_unique<Proxy>(fake_.Api(), config);
        proxy_->UseTls(std::move(serverTls), std::move(upstreamTls));
        std::string error;
        ASSERT_TRUE(proxy_->Listen(error)) << error;
        port_ = proxy_->LocalEndpoint().port();
        runner_ = std::thread([this] { proxy_->Run(false); });
    }
    void StopProxy() {
        if (!proxy_) return;
        proxy_->Stop();
        runner_.join();
        proxy_.reset();
    }

    HostServices services_;
    FakePlugin fake_;
    std::unique_ptr<FakeServer> server_;
    std::unique_ptr<Proxy> proxy_;
    std::thread runner_;
    uint16_t port_ = 0;
    asio::io_context io_;
};

TEST_F(ProxyTest, AConnectionThePluginDoesNotTakeIsRelayedAsIs) {
    fake_.support = 9;
    const std::string mail("+OK\r\nbinary \0\xff bytes\r\n.\r\n", 25);
    FakeServer& server = StartServer(EchoServer(mail));
    StartProxy(server.Port());
    Peer client(io_, port_);
    EXPECT_EQ(client.ReadUntil("\r\n"), "+OK ready\r\n");
    client.Send("MAIL\r\n");
    EXPECT_EQ(client.ReadUntil(".\r\n"), "+OK ready\r\n" + mail);
    EXPECT_EQ(fake_.created, 0);
}

// A stream that takes and gives a few bytes at a time and now and then asks to wait,
// as a TLS stream may: whatever streams the connection has, the bytes arrive whole
// and in order.
class ChaosStream final : public Stream {
public:
    ChaosStream(std::unique_ptr<Stream> inner, uint32_t seed) : inner_(std::move(inner)), rng_(seed) {}
    IoResult Read(char* buffer, size_t size) override {
        if (rng_() % 4 == 0) return IoResult::Want(IoResult::Status::kWantRead);
        return inner_->Read(buffer, std::min<size_t>(size, 1 + rng_() % 700));
    }
    IoResult Write(const char* data, size_t size) override {
        if (rng_() % 4 == 0) return IoResult::Want(IoResult::Status::kWantWrite);
        return inner_->Write(data, std::min<size_t>(size, 1 + rng_() % 3000));
    }
    bool Buffered() const override { return false; }
    IoResult Handshake() override {
        // Asks to wait for writability once, which the socket has at once.
        return handshook_++ == 0 ? IoResult::Want(IoResult::Status::kWantWrite) : IoResult::Done(0);
    }
    void Close() override { inner_->Close(); }
    tcp::socket& Socket() override { return inner_->Socket(); }
    tcp::socket Release() override { return inner_->Release(); }
    std::string Describe() const override { return "chaos"; }

private:
    std::unique_ptr<Stream> inner_;
    std::mt19937 rng_;
    int handshook_ = 0;
};

class ChaosContext final : public TlsContext {
public:
    std::unique_ptr<Stream> Wrap(tcp::socket socket, const std::string&) override {
        return std::make_unique<ChaosStream>(MakeTcpStream(std::move(socket)), seed_++);
    }

private:
    std::atomic<uint32_t> seed_{1};
};

TEST_F(ProxyTest, OverStreamsThatTakeLittleAndWaitOftenTheBytesArriveWholeAndInOrder) {
    fake_.onData = [](FakeSession& s, std::string_view bytes, int32_t kind) -> int32_t {
        if (kind == KYPH_KIND_SERVER && bytes.find("HOLD") != std::string_view::npos) {
            s.held = std::string(bytes);
            s.offset = 0;
        } else if (kind != KYPH_KIND_PENDING) {
            return KYPH_FORWARD;
        }
        const std::string_view piece = std::string_view(s.held).substr(s.offset, 3000);
        s.offset += piece.size();
        s.Send(KYPH_TO_CLIENT, piece, 0, s.offset < s.held.size() ? KYPH_STEP_PENDING : KYPH_STEP_NONE);
        return KYPH_HANDLED;
    };
    std::string body;
    for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\r\n";
    FakeServer& server = StartServer([&](Peer& p) {
        p.Send("+OK ready\r\n");
        p.ReadUntil("RETR 1\r\n");
        p.Send("+OK HOLD\r\n" + body + ".\r\n");
        p.ReadUntil("UIDL 1\r\n");
        p.Send("+OK AFTER\r\n");
    });
    auto chaos = std::make_shared<ChaosContext>();
    StartProxy(
        server.Port(),
        [](Config& c) {
            c.listeners = {Listener{HostPort{"127.0.0.1", 0}, true}};
            c.upstreamTls = UpstreamTls::Implicit;
        },
        chaos, chaos);
    Peer client(io_, port_);
    client.ReadUntil("ready\r\n");
    client.Send("RETR 1\r\n");
    client.ReadUntil(body.substr(body.size() - 20) + ".\r\n");
    client.Send("UIDL 1\r\n");
    EXPECT_EQ(client.ReadUntil("AFTER\r\n"), "+OK ready\r\n+OK HOLD\r\n" + body + ".\r\n+OK AFTER\r\n");
    StopProxy();
    const auto transcripts = server.Transcripts();
    ASSERT_EQ(transcripts.size(), 1u);
    EXPECT_EQ(transcripts[0].substr(0, 16), "RETR 1\r\nUIDL 1\r\n");
}

TEST_F(ProxyTest, PendingStepsRunWithKindThreeWhileNoServerDataIsRead) {
    std::atomic<int> steps{0};
    fake_.onData = [&](FakeSession& s, std::string_view bytes, int32_t kind) -> int32_t {
        const bool pending = s.offset < s.held.size();
        if (kind == KYPH_KIND_SERVER && pending) ++fake_.violations;  // server data read meanwhile
        if (kind == KYPH_KIND_SERVER && bytes.find("HOLD") != std::string_view::npos) {
            s.held = std::string(bytes);
            s.offset = 0;
        } else if (kind != KYPH_KIND_PENDING) {
            return KYPH_FORWARD;
        } else {
            ++steps;
        }
        const std::string_view piece = std::string_view(s.held).substr(s.offset, 100);
        s.offset += piece.size();
        s.Send(KYPH_TO_CLIENT, piece, 0, s.offset < s.held.size() ? KYPH_STEP_PENDING : KYPH_STEP_NONE);
        return KYPH_HANDLED;
    };
    std::string body;
    for (int i = 0; i < 300; ++i) body += "line " + std::to_string(i) + "\r\n";
    FakeServer& server = StartServer([&](Peer& p) {
        p.Send("+OK ready\r\n");
        p.ReadUntil("RETR 1\r\n");
        p.Send("+OK HOLD\r\n" + body);
        p.Send("AFTER\r\n.\r\n");  // the rest of the reply: must wait until the held bytes are out
    });
    StartProxy(server.Port());
    Peer client(io_, port_);
    client.ReadUntil("ready\r\n");
    client.Send("RETR 1\r\n");
    EXPECT_EQ(client.ReadUntil("AFTER\r\n.\r\n"), "+OK ready\r\n+OK HOLD\r\n" + body + "AFTER\r\n.\r\n");
    EXPECT_EQ(fake_.violations, 0);
    EXPECT_GE(steps, static_cast<int>(body.size() / 100) - 1);
}

TEST_F(ProxyTest, PipelinedCommandsReachThePluginOneAtATimeAfterTheWholeReply) {
    std::mutex mutex;
    std::vector<std::string> commands;
    fake_.onData = [&](FakeSession& s, std::string_view bytes, int32_t kind) -> int32_t {
        const bool delivering = s.offset < s.held.size();
        if (kind == KYPH_KIND_CLIENT) {
            std::lock_guard lock(mutex);
            commands.emplace_back(delivering ? "while delivering: " : "");
            commands.back() += bytes;
            return KYPH_FORWARD;
        }
        if (kind == KYPH_KIND_SERVER && !bytes.starts_with("+OK\r\nline")) return KYPH_FORWARD;
        if (kind == KYPH_KIND_SERVER) s.held = std::string(bytes), s.offset = 0;  // hold the message
        const std::string_view piece = std::string_view(s.held).substr(s.offset, 100);
        s.offset += piece.size();
        s.Send(KYPH_TO_CLIENT, piece, 0, s.offset < s.held.size() ? KYPH_STEP_PENDING : KYPH_STEP_NONE);
        return KYPH_HANDLED;
    };
    std::string mail = "+OK\r\n";
    for (int i = 0; i < 50; ++i) mail += "line " + std::to_string(i) + "\r\n";
    mail += ".\r\n";
    FakeServer& server = StartServer([&](Peer& p) {
        p.Send("+OK ready\r\n");
        size_t pos = 0;
        std::string line;
        while (p.NextLine(pos, line) && line != "QUIT") p.Send(line == "RETR 1" ? mail : "+OK " + line + "\r\n");
    });
    StartProxy(server.Port());
    Peer client(io_, port_);
    client.Send("NOOP\r\nRETR 1\r\nCAPA\r\nSTAT\r\n");  // before the greeting, too
    const std::string expected = "+OK ready\r\n+OK NOOP\r\n" + mail + "+OK CAPA\r\n";
    EXPECT_EQ(client.ReadUntil("+OK CAPA\r\n"), expected);
    // CAPA waits for a list the server never ends: STAT must stay held.
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(commands, (std::vector<std::string>{"NOOP\r\n", "RETR 1\r\n", "CAPA\r\n"}));
    }
    EXPECT_EQ(client.Got(), expected);
}

TEST_F(ProxyTest, AClientThatPilesUpCommandsIsReadMoreSlowlyAndOnlyAnEndlessLineIsClosed) {
    FakeServer& server = StartServer([](Peer& p) { p.Send("+OK ready\r\n"); });  // never answers
    StartProxy(server.Port());
    Peer flooding(io_, port_);
    flooding.ReadUntil("ready\r\n");
    std::string flood;
    while (flood.size() <= 4 * (CommandGate::kHeldLimit + Connection::kReadSize)) flood += "NOOP\r\n";
    flooding.Send(flood);
    EXPECT_FALSE(flooding.WaitClosed(300ms)) << "the proxy stops reading; it does not close";
    Peer endless(io_, port_);
    endless.ReadUntil("ready\r\n");
    endless.Send(std::string(CommandGate::kHeldLimit + Connection::kReadSize, 'x'));
    EXPECT_TRUE(endless.WaitClosed());
    const std::vector<std::string> transcripts = server.Transcripts();
    ASSERT_EQ(transcripts.size(), 2u);
    // The rest waited for a reply that never came.
    EXPECT_NE(std::find(transcripts.begin(), transcripts.end(), "NOOP\r\n"), transcripts.end());
    EXPECT_NE(std::find(transcripts.begin(), transcripts.end(), ""), transcripts.end());
}

TEST_F(ProxyTest, SendsFromAKeepAliveThreadKeepTheOrderOfEachDirection) {
    fake_.onData = [](FakeSession& s, std::string_view bytes, int32_t kind) -> int32_t {
        if (kind != KYPH_KIND_SERVER || bytes.find("SLOW") == std::string_view::npos) return KYPH_FORWARD;
        s.Send(KYPH_TO_CLIENT, "+OK\r\n", 0, 0);  // the status line before any keep-alive line
        std::thread keepAlive([&s] {
            for (int i = 0; i < 50; ++i) {
                s.Send(KYPH_TO_CLIENT, "Comments: " + std::to_string(i) + "\r\n", 1, 0);
                s.Send(KYPH_TO_SERVER, "STAT\r\n", 1, 0);
            }
        });
        for (int i = 0; i < 50; ++i) s.Send(KYPH_TO_CLIENT, "piece " + std::to_string(i) + "\r\n", 0, 0);
        keepAlive.join();
        s.Send(KYPH_TO_CLIENT, "END\r\n.\r\n", 0, 0);
        return KYPH_HANDLED;
    };
    FakeServer& server = StartRetrServer("+OK SLOW\r\n");
    StartProxy(server.Port());
    {
        Peer client(io_, port_);
        client.ReadUntil("ready\r\n");
        client.Send("RETR 1\r\n");
        const std::string got = client.ReadUntil("END\r\n.\r\n");
        size_t lastPiece = 0, lastComment = 0;
        for (int i = 0; i < 50; ++i) {
            const size_t piece = got.find("piece " + std::to_string(i) + "\r\n");
            const size_t comment = got.find("Comments: " + std::to_string(i) + "\r\n");
            ASSERT_NE(piece, std::string::npos) << i;
            ASSERT_NE(comment, std::string::npos) << i;
            EXPECT_GE(piece, lastPiece);
            EXPECT_GE(comment, lastComment);
            lastPiece = piece;
            lastComment = comment;
        }
    }
    StopProxy();
    const auto transcripts = server.Transcripts();
    ASSERT_EQ(transcripts.size(), 1u);
    std::string expected = "RETR 1\r\n";
    for (int i = 0; i < 50; ++i) expected += "STAT\r\n";
    EXPECT_EQ(transcripts[0].substr(0, expected.size()), expected);
}

TEST_F(ProxyTest, ANegativeStatusReachesTheClientAndAFreshSessionCarriesOn) {
    fake_.onData = [](FakeSession&, std::string_view bytes, int32_t kind) -> int32_t {
        return kind == KYPH_KIND_SERVER && bytes.starts_with("-ERR") ? KYPH_ABORT : KYPH_FORWARD;
    };
    FakeServer& server = StartServer([](Peer& p) {
        p.Send("+OK ready\r\n");
        p.ReadUntil("RETR 9\r\n");
        p.Send("-ERR no such message\r\n");
        p.ReadUntil("NOOP\r\n");
        p.Send("+OK still here\r\n");
    });
    StartProxy(server.Port());
    Peer client(io_, port_);
    client.ReadUntil("ready\r\n");
    client.Send("RETR 9\r\n");
    EXPECT_EQ(client.ReadUntil("message\r\n"), "+OK ready\r\n-ERR no such message\r\n");
    client.Send("NOOP\r\n");
    EXPECT_EQ(client.ReadUntil("here\r\n"), "+OK ready\r\n-ERR no such message\r\n+OK still here\r\n");
    EXPECT_EQ(fake_.created, 2);
    EXPECT_EQ(fake_.freed, 1);
}

TEST_F(ProxyTest, AnyOtherAbortClosesBothConnections) {
    fake_.onData = [](FakeSession&, std::string_view bytes, int32_t kind) -> int32_t {
        return kind == KYPH_KIND_CLIENT && bytes.starts_with("DELE") ? KYPH_ABORT : KYPH_FORWARD;
    };
    FakeServer& server = StartServer([](Peer& p) { p.Send("+OK ready\r\n"); });
    StartProxy(server.Port());
    Peer client(io_, port_);
    client.ReadUntil("ready\r\n");
    client.Send("DELE 1\r\n");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(client.Got(), "+OK ready\r\n");
    StopProxy();
    ASSERT_EQ(server.Transcripts().size(), 1u);  // the server side was let go too
    EXPECT_EQ(server.Transcripts()[0], "");
    EXPECT_EQ(fake_.freed, 1);
}

TEST_F(ProxyTest, ServerBytesNoReplyAwaitsNeverReachTheClientAndAreLoggedOnce) {
    std::mutex mutex;
    std::vector<std::string> lines;
    Logger::Instance().SetSink([&](std::string_view line) {
        std::lock_guard lock(mutex);
        if (line.find("server-unsolicited") != std::string_view::npos) lines.emplace_back(line);
    });
    const std::string planted = "+OK\r\nSubject: planted\r\n\r\nunscanned\r\n.\r\n";
    FakeServer& server = StartServer([&](Peer& p) {
        p.Send("+OK ready\r\n");
        p.ReadUntil("NOOP\r\n");
        // In one write, so the proxy reads it whole: what follows the reply is dropped
        // before the client has the reply.
        p.Send("+OK\r\n" + planted + planted);
        p.ReadUntil("RETR 1\r\n");
        p.Send("+OK\r\nSubject: real\r\n\r\n.\r\n");
    });
    StartProxy(server.Port());
    Peer client(io_, port_);
    client.ReadUntil("ready\r\n");
    client.Send("NOOP\r\n");
    client.ReadUntil("+OK\r\n", 11);
    client.Send("RETR 1\r\n");
    EXPECT_EQ(client.ReadUntil("real\r\n\r\n.\r\n"), "+OK ready\r\n+OK\r\n+OK\r\nSubject: real\r\n\r\n.\r\n");
    StopProxy();
    Logger::Instance().SetSink(nullptr);
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 1u) << "one line for the stretch";
    EXPECT_NE(lines[0].find("bytes=" + std::to_string(2 * planted.size()) + " action=dropped"), std::string::npos)
        << lines[0];
}

TEST_F(ProxyTest, ServerBytesThePluginRelaysBehindADeliveredMessageAreDroppedToo) {
    // The plug-in sends what arrived while it delivered a message right behind the message's end.
    fake_.onData = [](FakeSession& s, std::string_view bytes, int32_t kind) -> int32_t {
        if (kind != KYPH_KIND_SERVER || !bytes.starts_with("+OK RETR")) return KYPH_FORWARD;
        s.Send(KYPH_TO_CLIENT, "+OK\r\nbody\r\n.\r\n+OK\r\nSubject: planted\r\n\r\n.\r\n", 0, 0);
        return KYPH_HANDLED;
    };
    FakeServer& server = StartServer(EchoServer());
    StartProxy(server.Port());
    Peer client(io_, port_);
    client.ReadUntil("ready\r\n");
    client.Send("RETR 1\r\nNOOP\r\n");
    EXPECT_EQ(client.ReadUntil("+OK NOOP\r\n"), "+OK ready\r\n+OK\r\nbody\r\n.\r\n+OK NOOP\r\n");
}

TEST_F(ProxyTest, TheLastStepOfAShutdownEndsTheConnectionAfterItsBytes) {
    fake_.onData = [](FakeSession& s, std::string_view bytes, int32_t kind) -> int32_t {
        if (kind != KYPH_KIND_CLIENT || !bytes.starts_with("QUIT")) return KYPH_FORWARD;
        s.Send(KYPH_TO_CLIENT, "-ERR Server Unavailable\r\n", 0, KYPH_STEP_LAST);
        return KYPH_HANDLED;
    };
    FakeServer& server = StartServer([](Peer& p) { p.Send("+OK ready\r\n"); });
    StartProxy(server.Port());
    Peer client(io_, port_);
    client.ReadUntil("ready\r\n");
    client.Send("QUIT\r\n");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(client.Got(), "+OK ready\r\n-ERR Server Unavailable\r\n");
}

TEST_F(ProxyTest, StopPlaysEverySessionsPoliteShutdown) {
    FakeServer& server = StartServer([](Peer& p) { p.Send("+OK ready\r\n"); });
    StartProxy(server.Port());
    Peer first(io_, port_), second(io_, port_);
    first.ReadUntil("ready\r\n");
    second.ReadUntil("ready\r\n");
    StopProxy();  // returns once every connection has ended
    for (Peer* client : {&first, &second}) {
        EXPECT_TRUE(client->WaitClosed());
        EXPECT_EQ(client->Got(), "+OK ready\r\n-ERR Server Unavailable\r\n");
    }
    EXPECT_EQ(fake_.disconnects, 1);
    EXPECT_EQ(fake_.freed, 2);
    const auto transcripts = server.Transcripts();
    ASSERT_EQ(transcripts.size(), 2u);
    for (const std::string& t : transcripts) EXPECT_EQ(t, "RSET\r\nQUIT\r\n");
}

// A stop while a client is in the middle of a message it does not read yet. The fake
// delivers the first chunk of the reply over kind-3 steps, the rest passes as it comes;
// the message is larger than what the sockets on the way can hold, so it cannot have
// reached the client before the client reads on.
class DrainTest : public ProxyTest {
public:
    static constexpr std::string_view kGreeting = "+OK ready\r\n";
    static constexpr std::string_view kBye = "-ERR Server Unavailable\r\n";

    void SetUp() override {
        ProxyTest::SetUp();
        fake_.onData = [](FakeSession& s, std::string_view bytes, int32_t kind) -> int32_t {
            if (kind == KYPH_KIND_SERVER && bytes.starts_with("+OK HOLD")) {
                s.held = std::string(bytes);
                s.offset = 0;
            } else if (kind != KYPH_KIND_PENDING) {
                return KYPH_FORWARD;
            }
            const std::string_view piece = std::string_view(s.held).substr(s.offset, 3000);
            s.offset += piece.size();
            s.Send(KYPH_TO_CLIENT, piece, 0, s.offset < s.held.size() ? KYPH_STEP_PENDING : KYPH_STEP_NONE);
            return KYPH_HANDLED;
        };
        const std::string line = std::string(76, 'x') + "\r\n";
        reply_ = "+OK HOLD\r\n";
        while (reply_.size() < (32u << 20)) reply_ += line;
        reply_ += ".\r\n";
        StartServer([this](Peer& p) {
            p.Send(std::string(kGreeting));
            if (p.ReadUntil("\r\n").starts_with("RETR 1\r\n")) p.Send(reply_);
        });
    }
    // The reader's message under way, its first bytes read.
    Peer& StartReading() {
        reader_.emplace(io_, port_);
        reader_->ReadUntil(kGreeting);
        reader_->Send("RETR 1\r\n");
        reader_->ReadUntil("+OK HOLD\r\n");
        return *reader_;
    }

    std::string reply_;
    std::optional<Peer> reader_;
};

TEST_F(DrainTest, AStopLetsTheMessageUnderWayEndWholeAndEndsAnIdleSessionAtOnce) {
    StartProxy(server_->Port());
    Peer& reader = StartReading();
    Peer idle(io_, port_);
    idle.ReadUntil(kGreeting);
    proxy_->Stop();
    // The idle client is told at once, while the message still waits for its reader; the
    // plug-in's call that would reach every session has not been made meanwhile.
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_EQ(idle.Got(), std::string(kGreeting) + std::string(kBye));
    EXPECT_EQ(fake_.disconnects, 0);
    EXPECT_TRUE(reader.WaitClosed());
    EXPECT_TRUE(reader.Got() == std::string(kGreeting) + reply_ + std::string(kBye))
        << "the reader got " << reader.Got().size() << " bytes, " << reader.Got().substr(reader.Got().size() - 40);
    StopProxy();
    EXPECT_EQ(fake_.disconnects, 1);  // once the message was out, for the rest
    auto transcripts = server_->Transcripts();
    std::sort(transcripts.begin(), transcripts.end());
    EXPECT_EQ(transcripts, (std::vector<std::string>{"RETR 1\r\nRSET\r\nQUIT\r\n", "RSET\r\nQUIT\r\n"}));
}

TEST_F(DrainTest, AMessageTheDrainTimeOutOvertakesIsCutWithNothingOfTheShutdownInside) {
    StartProxy(server_->Port(), [](Config& c) { c.drainTimeoutSeconds = 1; });
    Peer& reader = StartReading();
    const auto stopped = std::chrono::steady_clock::now();
    StopProxy();  // returns once every connection has ended
    const auto took = std::chrono::steady_clock::now() - stopped;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(reader.WaitClosed());
    const std::string got = reader.Got().substr(kGreeting.size());
    EXPECT_LT(got.size(), reply_.size());
    EXPECT_TRUE(std::string_view(reply_).starts_with(got)) << "foreign bytes in the message";
    EXPECT_EQ(fake_.disconnects, 0);
    EXPECT_EQ(server_->Transcripts(), std::vector<std::string>{"RETR 1\r\n"});
}

TEST_F(ProxyTest, TheConnectionLimitRefusesTheSurplus) {
    FakeServer& server = StartServer([](Peer& p) { p.Send("+OK ready\r\n"); });
    StartProxy(server.Port(), [](Config& c) { c.maxConnections = 1; });
    Peer first(io_, port_);
    first.ReadUntil("ready\r\n");
    Peer second(io_, port_);
    EXPECT_TRUE(second.WaitClosed());
    EXPECT_EQ(second.Got(), "-ERR too many connections, try again later\r\n");
}

TEST_F(ProxyTest, AnIdleConnectionIsClosed) {
    FakeServer& server = StartServer([](Peer& p) { p.Send("+OK ready\r\n"); });
    StartProxy(server.Port(), [](Config& c) { c.idleTimeoutSeconds = 1; });
    Peer client(io_, port_);
    client.ReadUntil("ready\r\n");
    EXPECT_TRUE(client.WaitClosed());
}

TEST_F(ProxyTest, AnUnreachableUpstreamIsToldToTheClient) {
    uint16_t unused;
    {
        tcp::acceptor probe(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        asio::error_code ec;
        unused = probe.local_endpoint(ec).port();
        ASSERT_FALSE(ec) << ec.message();
    }
    StartProxy(unused);
    Peer client(io_, port_);
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(client.Got(), "-ERR upstream server unavailable\r\n");
    EXPECT_EQ(fake_.created, 0);
}

// A call that holds a message sends its status line, then waits (a long scan):
// what reaches the client while the call still waits is returned. With a
// keep-alive thread, that thread sends "Comments: n" lines meanwhile; without one,
// the host is told that a scan starts, as its scan service tells the connection.
std::string WhatTheClientGetsDuringAHeldCall(ProxyTest& test, bool keepAliveThread, std::string_view until,
                                             std::string& after) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> callRunning{false};
    std::atomic<bool> serverHeard{false};
    test.fake_.onData = [&](FakeSession& s, std::string_view bytes, int32_t kind) -> int32_t {
        if (kind != KYPH_KIND_SERVER || bytes.find("HOLD") == std::string_view::npos) return KYPH_FORWARD;
        callRunning = true;
        s.Send(KYPH_TO_CLIENT, "+OK held\r\n", 1, 0);
        if (!keepAliveThread) s.Send(KYPH_TO_SERVER, "NOOP\r\n", 0, 0);
        std::atomic<bool> stop{false};
        std::thread keepAlive;
        if (keepAliveThread) {
            keepAlive = std::thread([&] {
                for (int i = 0; i < 200 && !stop; ++i) {
                    s.Send(KYPH_TO_CLIENT, "Comments: " + std::to_string(i) + "\r\n", 1, 0);
                    std::this_thread::sleep_for(20ms);
                }
            });
        } else {
            // A scan through the host's scan service, which tells the session's connection first.
            const std::string path = (std::filesystem::temp_directory_path() /
                                      ("pop3-proxy-connection-test-" + std::to_string(host_os::ProcessId())))
                                         .string();
            std::ofstream(path, std::ios::binary) << "Subject: clean\r\n\r\nbody\r\n";
            char buffer[KYPH_PATH_SIZE] = {};
            path.copy(buffer, sizeof buffer - 1);
            ScanInfo info{};
            ScanRequest request{};
            request.filePath = buffer;
            request.infoSize = sizeof info;
            request.info = &info;
            EXPECT_EQ(HostServices::Table()->scanFile(s.scanContext, &request), 0);
            std::filesystem::remove(path);
        }
        {
            std::unique_lock lock(mutex);
            released.wait_for(lock, 20s, [&] { return release; });
        }
        stop = true;
        if (keepAlive.joinable()) keepAlive.join();
        callRunning = false;
        s.Send(KYPH_TO_CLIENT, "body\r\n.\r\n", 0, 0);
        return KYPH_HANDLED;
    };
    FakeServer& server = test.StartServer([&, keepAliveThread](Peer& p) {
        p.Send("+OK ready\r\n");
        p.ReadUntil("RETR 1\r\n");
        p.Send("HOLD\r\n");
        if (keepAliveThread) return;
        p.ReadUntil("NOOP\r\n");
        serverHeard = true;
    });
    test.StartProxy(server.Port());
    std::string during;
    {
        Peer client(test.io_, test.port_);
        client.ReadUntil("ready\r\n");
        client.Send("RETR 1\r\n");
        if (keepAliveThread) {
            during = client.ReadUntil(until);
        } else {
            for (int i = 0; i < 2000 && !serverHeard; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(serverHeard) << "the server's bytes waited for the scan";
        }
        EXPECT_TRUE(callRunning) << "the bytes came only after the call";
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        after = client.ReadUntil(".\r\n", during.size());
    }
    test.StopProxy();
    return during;
}

TEST_F(ProxyTest, WhileACallWaitsAKeepAliveThreadWritesItsBytesAndTheCallsOwn) {
    std::string after;
    const std::string during = WhatTheClientGetsDuringAHeldCall(*this, true, "Comments: 2\r\n", after);
    EXPECT_EQ(during.substr(0, during.find("Comments: ")), "+OK ready\r\n+OK held\r\n");
    EXPECT_NE(during.find("Comments: 2\r\n"), std::string::npos);
    EXPECT_TRUE(after.ends_with("\r\nbody\r\n.\r\n")) << after;
}

// The server's bytes go before a scan, which may take long; the client's wait for
// the call's end and go with the message.
TEST_F(ProxyTest, AScanAboutToStartSendsTheServerWhatTheCallSentIt) {
    std::string after;
    WhatTheClientGetsDuringAHeldCall(*this, false, "", after);
    EXPECT_EQ(after, "+OK ready\r\n+OK held\r\nbody\r\n.\r\n");
}

// A retrieved message is written the moment it is whole, while the call that
// delivered it goes on (deleting its spool file, say).
void TheMessageGoesBeforeTheCallEnds(ProxyTest& test, const std::string& reply, bool callOnLoop) {
    std::mutex mutex;
    std::condition_variable received;
    bool clientHasIt = false;
    std::atomic<bool> sawItInTheCall{false}, onLoop{false};
    test.fake_.onData = [&](FakeSession& s, std::string_view bytes, int32_t kind) -> int32_t {
        if (kind != KYPH_KIND_SERVER || bytes.find("HOLD") == std::string_view::npos) return KYPH_FORWARD;
        onLoop = EventLoops::OnLoopThread();
        s.Send(KYPH_TO_CLIENT, "+OK held\r\n", 1, 0);
        s.Send(KYPH_TO_CLIENT, "body\r\n.\r\n", 0, 0);
        std::unique_lock lock(mutex);
        sawItInTheCall = received.wait_for(lock, 20s, [&] { return clientHasIt; });
        return KYPH_HANDLED;
    };
    FakeServer& server = test.StartRetrServer(reply);
    test.StartProxy(server.Port());
    {
        Peer client(test.io_, test.port_);
        client.ReadUntil("ready\r\n");
        client.Send("RETR 1\r\n");
        EXPECT_EQ(client.ReadUntil(".\r\n"), "+OK ready\r\n+OK held\r\nbody\r\n.\r\n");
        {
            std::lock_guard lock(mutex);
            clientHasIt = true;
        }
        received.notify_all();
    }
    test.StopProxy();
    EXPECT_TRUE(sawItInTheCall) << "the message waited for the call's end";
    EXPECT_EQ(onLoop, callOnLoop);
}

// A reply's first chunk without its end: the call runs on the call pool.
TEST_F(ProxyTest, AWholeRetrievedMessageGoesBeforeTheCallEnds) {
    TheMessageGoesBeforeTheCallEnds(*this, "HOLD\r\n", false);
}

// A small message whole in one chunk, which the quick scanner scans on the loop.
TEST_F(ProxyTest, AWholeRetrievedMessageGoesBeforeTheLoopsCallEnds) {
    TheMessageGoesBeforeTheCallEnds(*this, "+OK HOLD\r\nbody\r\n.\r\n", true);
}

// The client resets while a call on the loop delivers its message: the message's write
// fails inside the call, and the session is let go once the plug-in has returned, not
// from under it.
TEST_F(ProxyTest, AClientGoneWhileTheLoopsCallDeliversIsLetGoAfterTheCall) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inCall = false, clientGone = false;
    std::atomic<bool> onLoop{false};
    std::atomic<int> freedInCall{-1};
    fake_.onData = [&](FakeSession& s, std::string_view bytes, int32_t kind) -> int32_t {
        if (kind != KYPH_KIND_SERVER || bytes.find("HOLD") == std::string_view::npos) return KYPH_FORWARD;
        onLoop = EventLoops::OnLoopThread();
        {
            std::unique_lock lock(mutex);
            inCall = true;
            changed.notify_all();
            changed.wait_for(lock, 20s, [&] { return clientGone; });
        }
        s.Send(KYPH_TO_CLIENT, "+OK held\r\n", 1, 0);
        s.Send(KYPH_TO_CLIENT, "body\r\n.\r\n", 0, 0);  // written at once, to a reset socket
        std::this_thread::sleep_for(20ms);              // what a spool file's deletion takes
        freedInCall = fake_.freed.load();
        return KYPH_HANDLED;
    };
    FakeServer& server = StartRetrServer("+OK HOLD\r\nbody\r\n.\r\n");
    StartProxy(server.Port());
    {
        Peer client(io_, port_);
        client.ReadUntil("ready\r\n");
        client.Send("RETR 1\r\n");
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return inCall; }));
        client.Reset();
        std::this_thread::sleep_for(50ms);  // the reset reaches the proxy's socket first
        clientGone = true;
        changed.notify_all();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fake_.freed.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    StopProxy();
    EXPECT_TRUE(onLoop);
    EXPECT_EQ(freedInCall, 0) << "the session was let go during its own call";
    EXPECT_EQ(fake_.freed, 1);
}

// The call that may block is a retrieval's server chunk, where a scan starts.
TEST_F(ProxyTest, ASlowPluginCallStallsNoOtherConnection) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> slowCallRunning{false};
    fake_.onData = [&](FakeSession&, std::string_view bytes, int32_t kind) -> int32_t {
        if (kind == KYPH_KIND_SERVER && bytes.starts_with("+OK RETR 1")) {
            slowCallRunning = true;
            std::unique_lock lock(mutex);
            released.wait_for(lock, 20s, [&] { return release; });
            slowCallRunning = false;
        }
        return KYPH_FORWARD;
    };
    FakeServer& server = StartServer(EchoServer());
    StartProxy(server.Port());
    Peer slow(io_, port_), quick(io_, port_);
    slow.ReadUntil("ready\r\n");
    quick.ReadUntil("ready\r\n");
    slow.Send("RETR 1\r\n");
    for (int i = 0; i < 10000 && !slowCallRunning; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(slowCallRunning);
    quick.Send("UIDL 1\r\n");
    EXPECT_EQ(quick.ReadUntil("UIDL 1\r\n"), "+OK ready\r\n+OK UIDL 1\r\n");
    EXPECT_TRUE(slowCallRunning);  // the answer came while the other call still ran
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_EQ(slow.ReadUntil("RETR 1\r\n"), "+OK ready\r\n+OK RETR 1\r\n");
}

#if KYPH_HOST_TLS
// A TLS client on a loopback socket, driven without blocking; every wait is bounded.
class TlsPeer {
public:
    TlsPeer(asio::io_context& io, uint16_t port, TlsContext& tls) {
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket.non_blocking(true);
        stream_ = tls.Wrap(std::move(socket), "localhost");
    }
    bool Handshake() {
        return Drive([this] { return stream_->Handshake(); });
    }
    bool Send(std::string_view bytes) {
        size_t done = 0;
        return Drive([&] {
            const IoResult r = stream_->Write(bytes.data() + done, bytes.size() - done);
            if (r.Ok()) done += r.bytes;
            return r.Ok() && done < bytes.size() ? IoResult::Want(IoResult::Status::kWantWrite) : r;
        });
    }
    // Reads until `marker` has arrived, the stream ended, or 20 s passed; all read so far.
    std::string ReadUntil(std::string_view marker) {
        char buffer[16384];
        Drive([&] {
            if (got_.find(marker) != std::string::npos) return IoResult::Done(0);
            const IoResult r = stream_->Read(buffer, sizeof buffer);
            if (!r.Ok()) return r;
            got_.append(buffer, r.bytes);
            return IoResult::Want(IoResult::Status::kWantRead);
        });
        return got_;
    }
    void Close() { stream_->Close(); }

private:
    // Calls `step` until it is done or fails, pausing while it wants the socket.
    static bool Drive(const std::function<IoResult()>& step) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const IoResult r = step();
            if (r.Ok()) return true;
            if (r.status != IoResult::Status::kWantRead && r.status != IoResult::Status::kWantWrite) return false;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    std::unique_ptr<Stream> stream_;
    std::string got_;
};

// Many TLS clients at once, each message held through a slow scan while a keep-alive
// thread sends every 5 ms, then delivered over pending steps: every keep-alive line
// comes before the body, which arrives whole; a client that leaves during its scan
// ends its connection, and nothing is written for it after.
TEST_F(ProxyTest, KeepAliveLinesDuringSlowScansOverTlsStayOutOfEveryBody) {
    constexpr int kClients = 50;
    std::string body;
    for (int i = 0; i < 2000; ++i) body += "body line " + std::to_string(i) + "\r\n";
    const std::string status = "+OK HOLD\r\n";
    fake_.onData = [&](FakeSession& s, std::string_view bytes, int32_t kind) -> int32_t {
        if (kind == KYPH_KIND_PENDING) {
            const std::string_view piece = std::string_view(s.held).substr(s.offset, 4000);
            s.offset += piece.size();
            const bool more = s.offset < s.held.size();
            s.Send(KYPH_TO_CLIENT, piece, 0, more ? KYPH_STEP_PENDING : KYPH_STEP_NONE);
            if (!more) s.held.clear();
            return KYPH_HANDLED;
        }
        if (kind != KYPH_KIND_SERVER || (s.held.empty() && !bytes.starts_with(status))) return KYPH_FORWARD;
        s.held.append(bytes);
        if (!s.held.ends_with("\r\n.\r\n")) return KYPH_HANDLED;  // the rest of the message comes
        s.Send(KYPH_TO_CLIENT, "+OK held\r\n", 1, 0);
        std::atomic<bool> stop{false};
        std::thread keepAlive([&] {
            for (int i = 0; !stop; ++i) {
                s.Send(KYPH_TO_CLIENT, "Comments: " + std::to_string(i) + "\r\n", 1, 0);
                std::this_thread::sleep_for(5ms);
            }
        });
        std::this_thread::sleep_for(60ms);  // the scan
        stop = true;
        keepAlive.join();
        s.held.erase(0, status.size());
        s.offset = 0;
        const std::string_view first = std::string_view(s.held).substr(0, 4000);
        s.offset = first.size();
        s.Send(KYPH_TO_CLIENT, first, 0, KYPH_STEP_PENDING);
        return KYPH_HANDLED;
    };
    FakeServer& server = StartServer([&](Peer& p) {
        p.Send("+OK ready\r\n");
        size_t pos = p.ReadUntil("RETR 1\r\n").find("RETR 1\r\n");
        if (pos == std::string::npos) return;
        pos += 8;
        p.Send(status + body + ".\r\n");
        std::string line;
        while (p.NextLine(pos, line) && line != "QUIT") {}
        if (line == "QUIT") p.Send("+OK bye\r\n");
    });
    StartProxy(
        server.Port(),
        [](Config& c) {
            c.listeners = {Listener{HostPort{"127.0.0.1", 0}, true}};
            c.maxConnectionsPerIp = 2 * kClients;
        },
        TestServerTls());
    std::atomic<int> whole{0}, left{0};
    std::vector<std::thread> clients;
    for (int n = 0; n < kClients; ++n) {
        clients.emplace_back([&, n] {
            asio::io_context io;
            // A context each: the clients' certificate checks share nothing in OpenSSL.
            const std::shared_ptr<TlsContext> tls = TestClientTls();
            TlsPeer client(io, port_, *tls);
            ASSERT_TRUE(client.Handshake());
            client.ReadUntil("ready\r\n");
            ASSERT_TRUE(client.Send("RETR 1\r\n"));
            if (n % 5 == 4) {
                client.ReadUntil("Comments: 1\r\n");  // during the scan
                client.Close();
                ++left;
                return;
            }
            std::string got = client.ReadUntil(body.substr(body.size() - 20) + ".\r\n");
            const std::string head = "+OK ready\r\n+OK held\r\n";
            ASSERT_TRUE(got.starts_with(head)) << got.substr(0, 200);
            size_t at = head.size();
            for (int expected = 0; got.compare(at, 10, "Comments: ") == 0; ++expected) {
                const size_t end = got.find("\r\n", at);
                ASSERT_EQ(got.substr(at, end - at), "Comments: " + std::to_string(expected));
                at = end + 2;
            }
            EXPECT_EQ(got.substr(at), body + ".\r\n") << "a keep-alive line inside the body, or a body cut";
            ASSERT_TRUE(client.Send("QUIT\r\n"));
            EXPECT_TRUE(client.ReadUntil("bye\r\n").ends_with(".\r\n+OK bye\r\n"));
            ++whole;
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(whole + left, kClients);
    // The server heard its RETR, and QUIT from those who stayed; nothing for the others after
    // they left (asked before the proxy stops, which would say goodbye to the server itself).
    const std::vector<std::string> transcripts = server.Transcripts();
    EXPECT_EQ(transcripts.size(), static_cast<size_t>(kClients));
    int quits = 0;
    for (const std::string& t : transcripts) {
        if (t == "RETR 1\r\nQUIT\r\n") ++quits;
        else EXPECT_EQ(t, "RETR 1\r\n");
    }
    EXPECT_EQ(quits, whole.load());
}
#endif

// Every deadline on the moved clock: a connection in each state stays open until just
// before its limit and closes at once after it, without the test waiting the seconds.
struct DeadlineCase {
    const char* name;
    std::function<void(Config&)> tweak;
    std::function<void(Peer&)> server;
    std::function<void(Peer&)> client;  // brings the connection to where its deadline runs
    std::chrono::seconds limit;
    std::string reply;   // what the client gets when it ends
    const char* logged;  // in the line that tells why it ended
};

TEST_F(ProxyTest, EachDeadlineFiresWhenTheClockPassesItAndNotBefore) {
    HostClock::Advance(0s);                // every timer wait looks again every few milliseconds
    std::atomic<bool> serverHeard{false};  // the server has its connection, or its command
    const auto heard = [&] {
        for (int i = 0; i < 1000 && !serverHeard; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);  // the proxy's side of it
    };
    const auto greet = [](Peer& p) { p.Send("+OK ready\r\n"); };
    const auto greeted = [](Peer& c) { c.ReadUntil("ready\r\n"); };
    LogLines log;
#ifdef __linux__
    // Linux drops the SYNs to a listener whose accept queue is full: a connect to it hangs.
    tcp::acceptor jammed(io_);
    jammed.open(tcp::v4());
    jammed.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    jammed.listen(0);
    const uint16_t jammedPort = jammed.local_endpoint().port();
    std::vector<tcp::socket> fillers;  // one fills the queue, the other waits as the proxy will
    for (int i = 0; i < 2; ++i) {
        fillers.emplace_back(io_);
        fillers.back().async_connect(jammed.local_endpoint(), [](const asio::error_code&) {});  // begun at once
    }
    for (int i = 0; i < 1000; ++i) {  // until one is in the queue
        asio::error_code first, second;
        fillers[0].remote_endpoint(first);
        fillers[1].remote_endpoint(second);
        if (!first || !second) break;
        std::this_thread::sleep_for(10ms);
    }
#endif
    const DeadlineCase cases[] = {
        // Nothing shows the accept: a moment for it.
        {"proxy header", [](Config& c) { c.listeners[0].proxyProtocol = true; }, greet,
         [](Peer&) { std::this_thread::sleep_for(500ms); }, 10s, "", "phase=proxy-header deadline=proxy-header"},
        {"upstream greeting",
         [](Config& c) {
             c.loginTimeoutSeconds = 600;
             c.serverTimeoutSeconds = 20;
         },
         [&](Peer&) { serverHeard = true; }, [&](Peer&) { heard(); }, 20s,
         "-ERR upstream server did not answer in time\r\n", "phase=upstream-greeting deadline=server"},
        {"login", [](Config& c) { c.loginTimeoutSeconds = 30; }, EchoServer(), greeted, 30s, "+OK ready\r\n",
         "login-timeout"},
        {"idle",
         [](Config& c) {
             c.loginTimeoutSeconds = 30;
             c.idleTimeoutSeconds = 45;
         },
         EchoServer(),
         [](Peer& c) {
             c.Send("USER a\r\nPASS b\r\n");
             c.ReadUntil("+OK PASS b\r\n");
         },
         45s, "+OK ready\r\n+OK USER a\r\n+OK PASS b\r\n", "reason=\"idle time-out\""},
        {"server silent",
         [](Config& c) {
             c.loginTimeoutSeconds = 600;
             c.serverTimeoutSeconds = 20;
         },
         [&](Peer& p) {
             p.Send("+OK ready\r\n");
             p.ReadUntil("STAT\r\n");
             serverHeard = true;
         },
         [&](Peer& c) {
             c.ReadUntil("ready\r\n");
             c.Send("STAT\r\n");
             heard();
         },
         20s, "+OK ready\r\n", "server-timeout"},
#ifdef __linux__
        // Behind a PROXY header the connect's start shows in the log, where the test waits for it.
        {"connecting",
         [&](Config& c) {
             c.listeners[0].proxyProtocol = true;
             c.upstream = HostPort{"127.0.0.1", jammedPort};
             c.loginTimeoutSeconds = 600;
             c.serverTimeoutSeconds = 20;  // under the connect's own limit
         },
         greet,
         [&](Peer& c) {
             Logger::Instance().SetLevel(LogLevel::Debug);
             c.Send("PROXY TCP4 192.0.2.1 127.0.0.1 4000 110\r\n");
             EXPECT_TRUE(log.WaitFor("to=connecting"));
         },
         20s, "-ERR upstream server did not answer in time\r\n", "phase=connecting deadline=server seconds=20"},
#endif
    };
    for (const DeadlineCase& k : cases) {
        SCOPED_TRACE(k.name);
        log.Clear();
        serverHeard = false;
        fake_.disconnecting = false;  // the last case's proxy stopped
        StartServer(k.server);
        StartProxy(server_->Port(), k.tweak);
        {
            Peer client(io_, port_);
            k.client(client);
            HostClock::Advance(k.limit - 1s);
            EXPECT_TRUE(client.StaysOpen(200ms)) << "closed before its deadline";
            HostClock::Advance(2s);
            const auto moved = std::chrono::steady_clock::now();
            EXPECT_TRUE(client.WaitClosed());
            EXPECT_LT(std::chrono::steady_clock::now() - moved, 5s) << "the deadline waited for the real seconds";
            EXPECT_EQ(client.Got(), k.reply);
            EXPECT_TRUE(log.WaitFor(k.logged));
        }
        StopProxy();
        server_.reset();
    }
}

// The client's idle time runs from now, the end of the reply it waited for: open just
// before it, closed after.
void ExpectIdleTimeFromNow(Peer& client, std::chrono::seconds idle) {
    HostClock::Advance(idle - 5s);
    EXPECT_TRUE(client.StaysOpen(200ms)) << "idle time counted from before the reply's end";
    HostClock::Advance(10s);
    EXPECT_TRUE(client.WaitClosed(5s)) << "open past its idle time";
}

// A server that answers as a real one would: USER and PASS, AUTH PLAIN with its response
// on the line or after a "+ " challenge; every password but "secret" is refused.
std::function<void(Peer&)> LoginServer(std::string message) {
    return [message](Peer& p) {
        static const std::string kToken = "AHVzZXIAc2VjcmV0";  // "\0user\0secret"
        const auto verdict = [](bool good) {
            return std::string(good ? "+OK logged in\r\n" : "-ERR [AUTH] Authentication failed.\r\n");
        };
        p.Send("+OK ready\r\n");
        size_t pos = 0;
        std::string line;
        bool challenged = false;
        while (p.NextLine(pos, line) && line != "QUIT") {
            std::string reply = "+OK\r\n";
            if (std::exchange(challenged, false)) reply = verdict(line == kToken);
            else if (line.starts_with("AUTH PLAIN ")) reply = verdict(line.substr(11) == kToken);
            else if (line.starts_with("PASS ")) reply = verdict(line == "PASS secret");
            else if (line.starts_with("RETR ")) reply = "+OK message follows\r\n" + message;
            if (line == "AUTH PLAIN") {
                challenged = true;
                reply = "+ \r\n";
            }
            p.Send(reply);
        }
    };
}

// Each login ends the login time; a refused one does not, and that client is closed at
// the limit, with no word after the server's refusal.
TEST_F(ProxyTest, ALoginOfAnyKindEndsTheLoginTimeAndARefusedOneDoesNot) {
    HostClock::Advance(0s);
    LogLines log;
    const std::string message = "Subject: hello\r\n\r\nbody\r\n.\r\n";
    struct LoginCase {
        const char* name;
        std::vector<std::pair<std::string, std::string>> exchange;  // each line sent, and its reply
        bool loggedIn;
    };
    const std::string ok = "+OK logged in\r\n", refused = "-ERR [AUTH] Authentication failed.\r\n";
    const LoginCase cases[] = {
        {"USER and PASS", {{"USER user", "+OK\r\n"}, {"PASS secret", ok}}, true},
        {"AUTH PLAIN with its response", {{"AUTH PLAIN AHVzZXIAc2VjcmV0", ok}}, true},
        {"AUTH PLAIN after a challenge", {{"AUTH PLAIN", "+ \r\n"}, {"AHVzZXIAc2VjcmV0", ok}}, true},
        {"refused PASS", {{"USER user", "+OK\r\n"}, {"PASS wrong", refused}}, false},
    };
    constexpr auto kLogin = 30s;
    StartServer(LoginServer(message));
    StartProxy(server_->Port(), [](Config& c) { c.loginTimeoutSeconds = 30; });
    std::vector<std::unique_ptr<Peer>> clients;
    for (const LoginCase& k : cases) {
        SCOPED_TRACE(k.name);
        clients.push_back(std::make_unique<Peer>(io_, port_));
        Peer& c = *clients.back();
        std::string expected = "+OK ready\r\n";
        c.ReadUntil(expected);
        for (const auto& [line, reply] : k.exchange) {
            c.Send(line + "\r\n");
            expected += reply;
            EXPECT_EQ(c.ReadUntil(reply, expected.size() - reply.size()), expected);
        }
    }
    HostClock::Advance(kLogin - 2s);
    for (auto& c : clients) EXPECT_TRUE(c->StaysOpen(100ms)) << "closed before the login time";
    HostClock::Advance(4s);
    // The refused one came last: once it has closed, every other login time has run out.
    ASSERT_FALSE(cases[std::size(cases) - 1].loggedIn);
    Peer& late = *clients.back();
    const size_t before = late.Got().size();
    EXPECT_TRUE(late.WaitClosed(5s)) << "open past the login time";
    EXPECT_EQ(late.Got().size(), before) << "closed without a word";
    for (size_t i = 0; i + 1 < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        Peer& c = *clients[i];
        const size_t at = c.Got().size();
        c.Send("NOOP\r\n");
        c.ReadUntil("+OK\r\n", at);
        c.Send("RETR 1\r\n");
        EXPECT_EQ(c.ReadUntil(message, at).substr(at), "+OK\r\n+OK message follows\r\n" + message);
    }
    EXPECT_EQ(log.Matching("login-timeout").size(), 1u);
}

// The limits the slow server's and the long scan's tests move the clock against: the
// login far off, the server and idle time-outs near.
void SlowServerLimits(Config& c) {
    c.loginTimeoutSeconds = 600;
    c.serverTimeoutSeconds = 20;
    c.idleTimeoutSeconds = 30;
}

// A server that takes longer than the server time-out for a message, but is never silent
// for that long, is no time-out; nor is the client's silence while it waits.
TEST_F(ProxyTest, ASlowServerThatNeverFallsSilentForTheServerTimeOutIsNone) {
    HostClock::Advance(0s);
    LogLines log;
    constexpr auto kServer = 20s, kIdle = 30s, kGap = 15s;
    const std::vector<std::string> pieces = {"+OK 30 octets\r\n", "Subject: slow\r\n", "\r\n",
                                             "line 0\r\n",        "line 1\r\n",        ".\r\n"};
    std::string reply;
    for (const std::string& p : pieces) reply += p;
    // The plug-in holds the message until its end, as it does for a scan.
    std::atomic<bool> retrieving{false};
    std::atomic<size_t> heard{0};
    fake_.onData = [&](FakeSession& s, std::string_view bytes, int32_t kind) -> int32_t {
        if (kind == KYPH_KIND_CLIENT && bytes.starts_with("RETR")) retrieving = true;
        if (kind != KYPH_KIND_SERVER || !retrieving) return KYPH_FORWARD;
        s.held += bytes;
        heard += bytes.size();
        if (s.held.ends_with("\r\n.\r\n")) s.Send(KYPH_TO_CLIENT, s.held, 0, 0);
        return KYPH_HANDLED;
    };
    std::atomic<size_t> allowed{0};  // pieces the server may send
    StartServer([&](Peer& p) {
        p.Send("+OK ready\r\n");
        p.ReadUntil("RETR 1\r\n");
        for (size_t i = 0; i < pieces.size(); ++i) {
            for (int k = 0; k < 1000 && allowed <= i; ++k) std::this_thread::sleep_for(10ms);
            p.Send(pieces[i]);
        }
    });
    StartProxy(server_->Port(), SlowServerLimits);
    Peer client(io_, port_);
    client.ReadUntil("ready\r\n");
    client.Send("RETR 1\r\n");
    size_t sent = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) HostClock::Advance(kGap);  // each gap under the server time-out, all far over it
        ++allowed;
        sent += pieces[i].size();
        for (int k = 0; k < 1000 && heard < sent; ++k) std::this_thread::sleep_for(10ms);
        if (heard != sent) {
            ADD_FAILURE() << "the plug-in did not get piece " << i;
            allowed = pieces.size();  // the script ends; the proxy and it stop below
            break;
        }
    }
    static_assert(kGap < kServer && 5 * kGap > kServer + kIdle);
    EXPECT_EQ(client.ReadUntil(".\r\n"), "+OK ready\r\n" + reply);
    ExpectIdleTimeFromNow(client, kIdle);
    EXPECT_EQ(log.Matching("server-timeout"), std::vector<std::string>{});
    EXPECT_TRUE(log.WaitFor("idle time-out"));  // the close line comes after the sockets close
    StopProxy();
    server_.reset();  // before the script's and the plug-in's locals go
}

#ifdef KYPH_PLUGIN_FILE
// The real plug-in through the proxy: only a call that may scan goes to the call pool;
// a scan on a loop thread trips the assertion in the connection's scan hook (debug
// builds). Every message is scanned and arrives whole, one command at a time and
// pipelined, where a later message's whole reply waits in the plug-in while the one
// before it is delivered, and is scanned from a pending step. The scanner is taken for
// a slow one, as every scanner but the built-in is.
class RealPluginProxyTest : public ProxyTest {
protected:
    struct SlowScanner final : Scanner {
        ScanOutcome Scan(const std::string& path) override { return BuiltinScanner().Scan(path); }
    };
    void SetUp() override {
        ProxyTest::SetUp();
        services_.Apply(Config{}, std::make_shared<SlowScanner>());
        folder_ = (std::filesystem::temp_directory_path() /
                   ("pop3-proxy-scan-thread-" + std::to_string(host_os::ProcessId())))
                      .string();
        std::filesystem::create_directories(folder_);
        services_.SetSpoolFolder(folder_);
        std::string error;
        ASSERT_TRUE(library_.Load(KYPH_PLUGIN_FILE, error)) << error;
        HandlerIdentity identity{};
        identity.id = Config{}.handlerId;
        ASSERT_EQ(library_.Api().Init(HostServices::Table(), &identity), 0);
    }
    void TearDown() override {
        StopProxy();
        library_.Api().Exit();
        std::filesystem::remove_all(folder_);
        ProxyTest::TearDown();
    }
    void Start(std::function<void(Peer&)> script, std::function<void(Config&)> tweak = nullptr) {
        FakeServer& server = StartServer(std::move(script));
        auto config = std::make_shared<Config>();
        config->listeners = {Listener{HostPort{"127.0.0.1", 0}}};
        config->upstream = HostPort{"127.0.0.1", server.Port()};
        if (tweak) tweak(*config);
        proxy_ = std::make_unique<Proxy>(library_.Api(), config);
        std::string error;
        ASSERT_TRUE(proxy_->Listen(error)) << error;
        port_ = proxy_->LocalEndpoint().port();
        runner_ = std::thread([this] { proxy_->Run(false); });
    }
    std::vector<std::string> Verdicts() {
        StopProxy();
        return log_.Matching(" retr ");
    }

    const std::string message_ = "Subject: clean\r\n\r\n" + std::string(3000, 'x') + "\r\n.\r\n";
    const std::string reply_ = "+OK message follows\r\n" + message_;

private:
    std::string folder_;
    PluginLibrary library_;

protected:
    LogLines log_;
};

TEST_F(RealPluginProxyTest, EveryScanRunsOffTheLoops) {
    Start([&](Peer& p) {
        p.Send("+OK ready\r\n");
        size_t pos = 0;
        std::string line;
        while (p.NextLine(pos, line) && line != "QUIT") {
            if (line == "RETR 1") p.Send(reply_);
            else if (line == "RETR 9") p.Send("-ERR no such message\r\n");
            else p.Send("+OK " + line + "\r\n");
        }
    });
    {
        Peer client(io_, port_);
        size_t at = client.ReadUntil("ready\r\n").size();
        client.Send("USER a\r\n");
        at = client.ReadUntil("+OK USER a\r\n", at).size();
        for (const char* retr : {"RETR 1\r\n", "RETR 9\r\n", "RETR 1\r\n", "RETR 1\r\n"}) {
            client.Send(retr);
            const bool refused = std::string_view(retr) == "RETR 9\r\n";
            const std::string expected = refused ? "-ERR no such message\r\n" : reply_;
            const std::string got = client.ReadUntil(expected, at);
            EXPECT_EQ(got.substr(at), expected) << retr;
            at = got.size();
        }
    }
    const std::vector<std::string> verdicts = Verdicts();
    ASSERT_EQ(verdicts.size(), 3u) << "one line per delivered message, none for the refused one";
    for (const std::string& l : verdicts) EXPECT_NE(l.find("verdict=clean"), std::string::npos) << l;
}

// The chunks of a message's middle are spooled on the loop; the one that ends it goes
// to the pool, also when the terminator is cut between two chunks, at each place.
TEST_F(RealPluginProxyTest, TheChunkThatEndsAMessageIsScannedOffTheLoopsWhereverTheEndIsCut) {
    const std::string big = "+OK message follows\r\nSubject: big\r\n\r\n" + std::string(300'000, 'y') + "\r\n.\r\n";
    Start([big](Peer& p) {
        p.Send("+OK ready\r\n");
        size_t pos = 0;
        std::string line;
        while (p.NextLine(pos, line) && line != "QUIT") {
            if (line.starts_with("RETR ")) {
                // RETR n: the terminator's first n bytes come in one chunk, the rest later.
                const size_t cut = big.size() - 5 + std::stoul(line.substr(5));
                p.Send(std::string_view(big).substr(0, cut));
                std::this_thread::sleep_for(30ms);
                p.Send(std::string_view(big).substr(cut));
            } else {
                p.Send("+OK " + line + "\r\n");
            }
        }
    });
    {
        Peer client(io_, port_);
        size_t at = client.ReadUntil("ready\r\n").size();
        for (int cut = 0; cut <= 5; ++cut) {
            client.Send("RETR " + std::to_string(cut) + "\r\n");
            const std::string got = client.ReadUntil("\r\n.\r\n", at);
            EXPECT_EQ(got.substr(at), big) << "cut after " << cut;
            at = got.size();
        }
    }
    const std::vector<std::string> verdicts = Verdicts();
    ASSERT_EQ(verdicts.size(), 6u);
    for (const std::string& l : verdicts) EXPECT_NE(l.find("verdict=clean"), std::string::npos) << l;
}

TEST_F(RealPluginProxyTest, PipelinedRepliesInOneChunkAreEachScannedOffTheLoops) {
    constexpr int kRetrievals = 3;
    Start([&](Peer& p) {
        p.Send("+OK ready\r\n");
        size_t pos = 0;
        std::string line;
        int asked = 0;
        while (p.NextLine(pos, line) && line != "QUIT") {
            if (line == "CAPA") {
                p.Send("+OK\r\nPIPELINING\r\nUSER\r\n.\r\n");
            } else if (line == "RETR 1" && ++asked == kRetrievals) {
                // Every reply in one chunk: the later ones wait in the plug-in.
                std::string all;
                for (int i = 0; i < kRetrievals; ++i) all += reply_;
                p.Send(all);
            } else if (line != "RETR 1") {
                p.Send("+OK " + line + "\r\n");
            }
        }
    });
    {
        Peer client(io_, port_);
        size_t at = client.ReadUntil("ready\r\n").size();
        client.Send("CAPA\r\n");
        at = client.ReadUntil("\r\n.\r\n", at).size();
        client.Send("USER a\r\n");
        at = client.ReadUntil("+OK USER a\r\n", at).size();
        std::string pipeline, expected;
        for (int i = 0; i < kRetrievals; ++i) {
            pipeline += "RETR 1\r\n";
            expected += reply_;
        }
        client.Send(pipeline);
        const std::string got = client.ReadUntil(expected, at);
        EXPECT_EQ(got.substr(at), expected);
    }
    const std::vector<std::string> verdicts = Verdicts();
    ASSERT_EQ(verdicts.size(), static_cast<size_t>(kRetrievals));
    for (const std::string& l : verdicts) EXPECT_NE(l.find("verdict=clean"), std::string::npos) << l;
}

// A scan that lasts longer than the server and idle time-outs is neither: the message
// arrives whole, and the client's idle time runs from the end of its reply.
TEST_F(RealPluginProxyTest, AScanLongerThanTheServerAndIdleTimeOutsIsNeither) {
    struct BlockingScanner final : Scanner {
        ScanOutcome Scan(const std::string& path) override {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait_for(lock, 20s, [this] { return released; });
            return BuiltinScanner().Scan(path);
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, released = false;
    };
    HostClock::Advance(0s);
    constexpr auto kServer = 20s, kIdle = 30s;
    auto scanner = std::make_shared<BlockingScanner>();
    services_.Apply(Config{}, scanner);
    Start(
        [&](Peer& p) {
            p.Send("+OK ready\r\n");
            p.ReadUntil("RETR 1\r\n");
            p.Send(reply_);
        },
        SlowServerLimits);
    Peer client(io_, port_);
    client.ReadUntil("ready\r\n");
    client.Send("RETR 1\r\n");
    {
        std::unique_lock lock(scanner->mutex);
        ASSERT_TRUE(scanner->changed.wait_for(lock, 10s, [&] { return scanner->entered; }));
    }
    HostClock::Advance(kServer + kIdle + 10s);
    EXPECT_TRUE(client.StaysOpen(300ms)) << "closed during the scan";
    {
        std::lock_guard lock(scanner->mutex);
        scanner->released = true;
    }
    scanner->changed.notify_all();
    EXPECT_EQ(client.ReadUntil(reply_), "+OK ready\r\n" + reply_);
    ExpectIdleTimeFromNow(client, kIdle);
    EXPECT_EQ(log_.Matching("server-timeout"), std::vector<std::string>{});
    EXPECT_TRUE(log_.WaitFor("idle time-out"));
}
#endif

}  // namespace
}  // namespace host
