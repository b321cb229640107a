// TLS through OpenSSL: contexts for both roles and the TLS stream, driven without
// blocking. OpenSSL reaches the socket through a small BIO over Asio's non-blocking
// read_some/write_some (which send with MSG_NOSIGNAL), so a peer that resets the
// connection gives an error and never a SIGPIPE.
//
// OpenSSL's error queue is per thread and a stream is used from several threads (under
// its connection's lock), so every call starts with an empty queue and leaves one.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/detail/socket_ops.hpp>
#include <asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "host/config.h"
#include "host/log.h"
#include "host/tls.h"

namespace host {
namespace {

// OpenSSL's reasons queued on this thread, oldest first, each once; the queue is left empty.
std::string TakeErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        std::string piece;
#ifdef ERR_SYSTEM_ERROR
        const bool system = ERR_SYSTEM_ERROR(code);
#else
        const bool system = ERR_GET_LIB(code) == ERR_LIB_SYS;
#endif
        if (system) {  // a file that cannot be opened, say: errno's text
            piece = std::generic_category().message(ERR_GET_REASON(code));
        } else if (const char* reason = ERR_reason_error_string(code)) {
            piece = reason;
        } else {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof buffer);
            piece = buffer;
        }
        if (text.find(piece) == std::string::npos) text += (text.empty() ? "" : ": ") + piece;
    }
    return text.empty() ? "unknown OpenSSL error" : text;
}

// Where the bytes taken from the socket stand in the TLS record framing (a 5-byte header
// whose last two bytes give the body's length): how many more the record in progress
// needs. A stream that does not look like records (an old-style hello, say) is not
// followed further, and any byte will do.
class RecordFraming {
public:
    static constexpr size_t kHeader = 5;
    // The largest body a peer may send (TLS 1.2's ciphertext); OpenSSL refuses a longer one.
    static constexpr size_t kMaxBody = (16 * 1024) + 2048;

    void Follow(const unsigned char* bytes, size_t size) {
        while (size > 0 && !lost_) {
            if (body_ > 0) {
                const size_t taken = std::min(body_, size);
                body_ -= taken;
                bytes += taken;
                size -= taken;
                continue;
            }
            header_[have_++] = *bytes++;
            --size;
            if (have_ < kHeader) continue;
            have_ = 0;
            body_ = (size_t{header_[3]} << 8) | header_[4];
            const bool recordType = header_[0] >= 20 && header_[0] <= 24;  // change_cipher_spec .. heartbeat
            lost_ = !recordType || header_[1] != 3 || body_ > kMaxBody;
        }
    }

    // What the socket must bring before OpenSSL can decrypt another record.
    size_t Missing() const {
        if (lost_) return 1;
        return body_ > 0 ? body_ : kHeader - have_;
    }

private:
    unsigned char header_[kHeader] = {};
    size_t have_ = 0;  // bytes of the next header seen
    size_t body_ = 0;  // bytes of the record in progress still to come
    bool lost_ = false;
};

// What the BIO knows of the socket: the socket itself and how the last call on it ended.
struct SocketIo {
    asio::ip::tcp::socket socket;
    asio::error_code error;  // a failure other than "not now"
    bool eof = false;        // the peer closed its side
    // A receive brought less than it asked for: the socket is empty, and asking again in
    // the same call would only be told so. Cleared when the stream is next called.
    bool drained = false;
    RecordFraming framing;

    void Reset() {
        error.clear();
        eof = false;
    }
    static bool NotNow(const asio::error_code& ec) {
        return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
    }
};

int BioWrite(BIO* bio, const char* data, int size) {
    auto& io = *static_cast<SocketIo*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    asio::error_code ec;
    const size_t n = io.socket.write_some(asio::buffer(data, static_cast<size_t>(size)), ec);
    if (!ec) return static_cast<int>(n);
    if (SocketIo::NotNow(ec)) {
        BIO_set_retry_write(bio);
    } else {
        io.error = ec;
    }
    return -1;
}

int BioRead(BIO* bio, char* out, int size) {
    auto& io = *static_cast<SocketIo*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    if (io.drained) {
        BIO_set_retry_read(bio);
        return -1;
    }
    asio::error_code ec;
    const size_t n = io.socket.read_some(asio::buffer(out, static_cast<size_t>(size)), ec);
    if (!ec) {
        io.drained = n < static_cast<size_t>(size);
        io.framing.Follow(reinterpret_cast<const unsigned char*>(out), n);
        return static_cast<int>(n);
    }
    if (ec == asio::error::eof) {
        io.eof = true;
        return 0;
    }
    if (SocketIo::NotNow(ec)) {
        BIO_set_retry_read(bio);
    } else {
        io.error = ec;
    }
    return -1;
}

long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Made once, kept for the life of the process.
const BIO_METHOD* SocketBioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "asio socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioControl);
            BIO_meth_set_create(m, BioCreate);
        }
        return m;
    }();
    return method;
}

// What one receive may take: four full records.
constexpr size_t kReadAheadBytes = 4 * (16 * 1024 + 256);

// While records stream in, a wait asks the socket for this many bytes, for this long at
// most: a peer that sends small records (4 KiB, say) would otherwise wake the connection
// for each. Three reads in a row, each within that time of the last, make a stream.
constexpr size_t kGatherBytes = 32 * 1024;
constexpr std::chrono::microseconds kGatherFor{300};
constexpr int kStreamingReads = 3;

int Clamp(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

class TlsStream final : public Stream {
public:
    TlsStream(SSL_CTX* context, asio::ip::tcp::socket socket) : io_{std::move(socket), {}, false, false, {}} {
        asio::error_code ec;
        Reregister(ec);
        if (!ec) io_.socket.non_blocking(true, ec);
        if (ec) {
            Fail("cannot set up the socket for TLS: " + ec.message());
            return;
        }
        ERR_clear_error();
        ssl_ = SSL_new(context);
        BIO* bio = ssl_ != nullptr && SocketBioMethod() != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
        if (bio == nullptr) {
            Fail("cannot set up TLS: " + TakeErrors());
            return;
        }
        BIO_set_data(bio, &io_);
        SSL_set_bio(ssl_, bio, bio);
    }

    ~TlsStream() override {
        Close();
        SSL_free(ssl_);
    }

    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // As many records as the buffer takes and the socket holds: a record (16 KiB at most)
    // per Read would hand the connection four times the chunks a plain stream does. What
    // ends the loop after some bytes (the peer's close, a failure, a record to write)
    // is kept for the next Read, which Buffered() makes come at once.
    IoResult Read(char* buffer, size_t size) override {
        if (held_) {
            IoResult r = std::move(*held_);
            held_.reset();
            return r;
        }
        if (!Usable()) return Unusable();
        if (size == 0) return IoResult::Done(0);
        Enter();
        size_t filled = 0;
        while (filled < size) {
            Begin();
            const int n = SSL_read(ssl_, buffer + filled, Clamp(size - filled));
            readWantsWrite_ = false;
            if (n > 0) {
                if (filled == 0) Heard();
                filled += static_cast<size_t>(n);
                if (!io_.drained || SSL_has_pending(ssl_) == 1) continue;
                // The socket is empty and OpenSSL holds nothing: another SSL_read would only
                // say it wants to read.
                dry_ = true;
                AwaitRecord(Streaming());
                break;
            }
            IoResult r = Failure(n, false, filled > 0 && Streaming());
            readWantsWrite_ = r.status == IoResult::Status::kWantWrite;
            dry_ = r.status == IoResult::Status::kWantRead;
            if (filled == 0) return r;
            if (r.status != IoResult::Status::kWantRead) held_ = std::move(r);
            break;
        }
        return IoResult::Done(filled);
    }

    // After kWantWrite OpenSSL has sealed the first bytes into a record already: the next
    // call must begin with the same bytes, at least as many as before (they may have moved).
    IoResult Write(const char* data, size_t size) override {
        if (!Usable()) return Unusable();
        if (size == 0) return IoResult::Done(0);
        // A record a read had to send (a key update's answer, say) is half out: OpenSSL
        // takes no application data until that read is retried, which it is once the
        // socket is writable.
        if (readWantsWrite_) return IoResult::Want(IoResult::Status::kWantWrite);
        Enter();
        Begin();
        const int n = SSL_write(ssl_, data, Clamp(size));
        if (n > 0) return IoResult::Done(static_cast<size_t>(n));
        return Failure(n, false);
    }

    // With read-ahead OpenSSL holds bytes taken from the socket beyond the record it
    // decrypted: decrypted ones, and further records whole or in part. A Read tries them
    // before the socket is waited for, unless the last one found only part of a record.
    bool Buffered() const override { return held_.has_value() || (Usable() && !dry_ && SSL_has_pending(ssl_) == 1); }

    void AllowGathering() override { mayGather_ = true; }

    std::chrono::microseconds Gathering() const override {
        return gathering_ ? kGatherFor : std::chrono::microseconds{};
    }

    void StopGathering() override {
        if (gathering_ && Usable()) AwaitRecord(false);
    }

    IoResult Handshake() override {
        if (!Usable()) return Unusable();
        if (SSL_is_init_finished(ssl_)) return IoResult::Done(0);
        Enter();
        Begin();
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) return IoResult::Done(0);
        return Failure(result, true);
    }

    void Close() override {
        if (closed_) return;
        closed_ = true;
        // One close_notify, sent if the socket takes it now; the peer's is not waited for.
        // After a fatal error OpenSSL must not be asked to shut down, and a peer whose
        // socket is gone has no use for one.
        if (ssl_ != nullptr && failure_.empty() && !peerGone_ && SSL_is_init_finished(ssl_)) {
            Begin();
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
        asio::error_code ignored;
        io_.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        io_.socket.close(ignored);
    }

    asio::ip::tcp::socket& Socket() override { return io_.socket; }

    // OpenSSL holds the connection's state; the socket cannot be handed on.
    asio::ip::tcp::socket Release() override { return asio::ip::tcp::socket(io_.socket.get_executor()); }

    std::string Describe() const override {
        if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return "TLS (no handshake yet)";
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
        return std::string(SSL_get_version(ssl_)) + " " + (cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "?");
    }

    // Client role: the name sent as SNI and checked against the server's certificate.
    void ExpectPeer(const std::string& name, bool verify) {
        if (!Usable()) return;
        SSL_set_connect_state(ssl_);
        asio::error_code notAnAddress;
        asio::ip::make_address(name, notAnAddress);
        const bool address = !name.empty() && !notAnAddress;
        ERR_clear_error();
        // SNI carries host names only, never an address.
        if (!name.empty() && !address && SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1) {
            Fail("cannot send '" + name + "' as the server's name: " + TakeErrors());
            return;
        }
        if (!verify) return;
        if (name.empty()) {
            Fail("no name to check the server's certificate against");
            return;
        }
        const int set = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str())
                                : SSL_set1_host(ssl_, name.c_str());
        if (set != 1) {
            Fail("cannot check the server's certificate for '" + name + "': " + TakeErrors());
            return;
        }
        if (!address) SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }

    void AcceptState() {
        if (Usable()) SSL_set_accept_state(ssl_);
    }

private:
    // Asio keeps watching a socket for room to write once it has waited for that (a connect
    // counts), and every wait to read then wakes its loop a second time, for the room.
    // Handed over afresh, the socket is watched for what the stream waits for only.
    void Reregister(asio::error_code& ec) {
        asio::ip::tcp::socket& socket = io_.socket;
        const asio::ip::tcp::endpoint local = socket.local_endpoint(ec);
        if (ec) return;
        const asio::ip::tcp::socket::native_handle_type fd = socket.release(ec);
        if (ec) return;
        socket.assign(local.protocol(), fd, ec);
        if (!ec) return;
        asio::detail::socket_ops::state_type state = 0;  // not taken back: closed here
        asio::error_code ignored;
        asio::detail::socket_ops::close(fd, state, true, ignored);
    }

    bool Usable() const { return !closed_ && failure_.empty(); }

    // Bytes came: a read so soon after the last one counts towards a stream.
    void Heard() {
        const auto now = std::chrono::steady_clock::now();
        streak_ = now - lastHeard_ <= kGatherFor ? streak_ + 1 : 1;
        lastHeard_ = now;
    }
    bool Streaming() const { return mayGather_ && streak_ >= kStreamingReads; }

    IoResult Unusable() const {
        return IoResult::Failed(closed_ && failure_.empty() ? "the TLS stream is closed" : failure_);
    }

    void Fail(std::string why) { failure_ = std::move(why); }

    // Each call of the stream's own starts by asking the socket anew.
    void Enter() {
        io_.drained = false;
        dry_ = false;
    }

    // Every call leaves the queue empty; looking is cheaper than clearing all its slots.
    void Begin() {
        if (ERR_peek_error() != 0) ERR_clear_error();
        io_.Reset();
    }

    // The socket wakes its reader once the record in progress can be whole, not for every
    // piece of it that comes (a peer may send a record in several): the low-water mark is
    // what the record still needs, which the peer sends without waiting for anything.
    // Gathering, it asks for more, which may never come: the waiter ends that in time
    // (StopGathering). The kernel reports a close or an error whatever the mark, and
    // signals at once when a lower mark is met already.
    void AwaitRecord(bool gather) {
        const size_t missing = io_.framing.Missing();
        gathering_ = gather && missing < kGatherBytes;
        const size_t wanted = gathering_ ? kGatherBytes : missing;
        if (wanted == lowWater_) return;
        asio::error_code ec;
        io_.socket.set_option(asio::socket_base::receive_low_watermark(static_cast<int>(wanted)), ec);
        if (!ec) lowWater_ = wanted;
    }

    IoResult Failure(int result, bool handshaking, bool gather = false) {
        const int code = SSL_get_error(ssl_, result);
        if (code == SSL_ERROR_WANT_READ) {
            AwaitRecord(gather);
            return IoResult::Want(IoResult::Status::kWantRead);
        }
        if (code == SSL_ERROR_WANT_WRITE) return IoResult::Want(IoResult::Status::kWantWrite);
        // The peer's close_notify, or the socket closed without one: POP3 frames its own
        // replies, and many clients simply close after QUIT. A handshake cut short is a failure.
        if (code == SSL_ERROR_ZERO_RETURN || (io_.eof && !io_.error)) {
            ERR_clear_error();
            peerGone_ = code != SSL_ERROR_ZERO_RETURN;
            if (!handshaking) return {IoResult::Status::kClosed, 0, {}};
            Fail("the peer closed the connection during the TLS handshake");
            return IoResult::Failed(failure_);
        }
        std::string why;
        if (code == SSL_ERROR_SYSCALL && io_.error) {
            ERR_clear_error();
            why = io_.error.message();
        } else {
            why = TakeErrors();
        }
        // Why the peer's certificate was refused, where this end checks one.
        const long verified = SSL_get_verify_result(ssl_);
        if (handshaking && (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0 && verified != X509_V_OK) {
            why += std::string(": ") + X509_verify_cert_error_string(verified);
        }
        Fail(why);
        return IoResult::Failed(why);
    }

    SocketIo io_;
    SSL* ssl_ = nullptr;
    std::string failure_;  // set once the stream is broken
    bool closed_ = false;
    bool peerGone_ = false;        // the socket ended without the peer's close_notify
    bool readWantsWrite_ = false;  // the last read stopped to write a record of its own
    bool dry_ = false;             // the last read found no whole record to decrypt
    size_t lowWater_ = 1;          // the socket's receive low-water mark
    bool mayGather_ = false;       // the waiter bounds a gathering wait
    bool gathering_ = false;       // it asks for more than the next record
    int streak_ = 0;               // reads in a row, each soon after the last
    std::chrono::steady_clock::time_point lastHeard_{};
    std::optional<IoResult> held_;  // what ended a Read that had bytes to give first
};

class OpenSslContext final : public TlsContext {
public:
    OpenSslContext(SSL_CTX* context, bool server, bool verify) : context_(context), server_(server), verify_(verify) {}
    ~OpenSslContext() override { SSL_CTX_free(context_); }
    OpenSslContext(const OpenSslContext&) = delete;
    OpenSslContext& operator=(const OpenSslContext&) = delete;

    std::unique_ptr<Stream> Wrap(asio::ip::tcp::socket socket, const std::string& peerName) override {
        // The SSL object holds a reference to the SSL_CTX, so the stream may outlive this.
        auto stream = std::make_unique<TlsStream>(context_, std::move(socket));
        if (server_) {
            stream->AcceptState();
        } else {
            stream->ExpectPeer(peerName, verify_);
        }
        return stream;
    }

private:
    SSL_CTX* const context_;
    const bool server_;
    const bool verify_;
};

// A fresh context with what both roles share, held by `out` (freed with it). Null with
// `error` when OpenSSL cannot make one.
SSL_CTX* NewContext(const SSL_METHOD* method, bool server, bool verify, std::shared_ptr<OpenSslContext>& out,
                    std::string& error) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(method);
    if (context == nullptr) {
        error = "cannot make a TLS context: " + TakeErrors();
        return nullptr;
    }
    out = std::make_shared<OpenSslContext>(context, server, verify);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION);
    // Writes may be partial, and a retried write may come from a buffer that has moved
    // (the connection's queue reallocates). An idle connection gives its record buffers back.
    SSL_CTX_set_mode(context,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // Read-ahead: each receive takes whatever the socket holds, up to the read buffer,
    // several whole records at a time, instead of a record's header and then its body.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, kReadAheadBytes);
    // No TLS 1.3 session tickets: a server writes them after the handshake, from inside
    // whichever read or write comes first, and a ticket left half-written by a read would
    // stand in the way of the next application write. Clients of a proxy gain little from
    // resuming a session.
    if (server) SSL_CTX_set_num_tickets(context, 0);
    return context;
}

std::string ModeText(std::filesystem::perms perms) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(perms & std::filesystem::perms::all));
    return text;
}

}  // namespace

bool TlsAvailable() noexcept { return true; }
bool ServerTlsAvailable() noexcept { return true; }

std::shared_ptr<TlsContext> MakeTlsServerContext(const TlsServerSettings& settings, std::string& error) {
    if (settings.certFile.empty() || settings.keyFile.empty()) {
        error = "TLS towards clients needs a certificate and its key";
        return nullptr;
    }
    std::shared_ptr<OpenSslContext> held;
    SSL_CTX* context = NewContext(TLS_server_method(), true, false, held, error);
    if (context == nullptr) return nullptr;
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);

    const std::string& cert = settings.certFile;
    const std::string& key = settings.keyFile;
    if (SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1) {
        error = "TLS certificate " + cert + ": " + TakeErrors();
        return nullptr;
    }
    std::error_code ec;
    const std::filesystem::perms perms = std::filesystem::status(key, ec).permissions();
    using std::filesystem::perms::group_read, std::filesystem::perms::others_read;
    if (!ec && (perms & (group_read | others_read)) != std::filesystem::perms::none) {
        error = "TLS key " + key + " is readable by others (mode " + ModeText(perms) + "): chmod 600 " + key;
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "TLS key " + key + ": " + TakeErrors();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        error = "TLS key " + key + " does not belong to the certificate " + cert + ": " + TakeErrors();
        return nullptr;
    }
    return held;
}

std::shared_ptr<TlsContext> MakeTlsClientContext(const TlsClientSettings& settings, std::string& error) {
    std::shared_ptr<OpenSslContext> held;
    SSL_CTX* context = NewContext(TLS_client_method(), false, settings.verify, held, error);
    if (context == nullptr) return nullptr;
    if (!settings.verify) {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return held;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (!settings.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(context, settings.caFile.c_str(), nullptr) != 1) {
            error = "upstream CA file " + settings.caFile + ": " + TakeErrors();
            return nullptr;
        }
    } else if (SSL_CTX_set_default_verify_paths(context) != 1) {
        error = "the system's CA store: " + TakeErrors();
        return nullptr;
    }
    return held;
}

std::shared_ptr<TlsContext> ReloadServerTls(const Config& next, std::shared_ptr<TlsContext> current) {
    if (next.tlsCert.empty() && next.tlsKey.empty()) return nullptr;
    std::string error;
    std::shared_ptr<TlsContext> fresh = MakeTlsServerContext({next.tlsCert, next.tlsKey}, error);
    if (fresh == nullptr) {
        Log(LogLevel::Error, LogLine("tls-reload-failed").Add("reason", error).Add("kept", current != nullptr));
        return current;
    }
    Log(LogLevel::Info, LogLine("tls-reloaded").Add("cert", next.tlsCert));
    return fresh;
}

}  // namespace host
