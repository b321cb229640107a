// TLS streams on real loopback sockets, both roles driven without blocking, with a
// throwaway CA and certificates made once per run.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <string>

#include "host/config.h"
#include "host/log.h"
#include "host/tls.h"

#if KYPH_HOST_TLS
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/platform/process.h"
#endif

namespace host {
namespace {

#if !KYPH_HOST_TLS
#if !KYPH_HOST_SCHANNEL  // the Windows build's TLS: tls_schannel_test.cpp

// With TLS compiled out both factories must return null and fill `error` with the same opening
// words, so a caller can report the refusal without asking TlsAvailable() first.
TEST(TlsTest, ABuildWithoutTlsSaysSoFromEveryFactory) {
    EXPECT_FALSE(TlsAvailable());
    std::string error;
    EXPECT_EQ(MakeTlsServerContext({"/c.pem", "/k.pem"}, error), nullptr);
    EXPECT_TRUE(error.starts_with("this build has no TLS: ")) << error;
    // Emptied between the two calls, or the second prefix check could pass on the text the server
    // factory left behind.
    error.clear();
    EXPECT_EQ(MakeTlsClientContext({}, error), nullptr);
    EXPECT_TRUE(error.starts_with("this build has no TLS: ")) << error;
}

#endif
#else

using Status = IoResult::Status;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- A throwaway PKI ------------------------------------------------------------

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Generates a P-256 key. Each step runs if the one before it succeeded, so on a failure `key` is
// still null and an empty Key comes back; EVP_PKEY_CTX_free takes a null context, which lets one
// exit serve every path.
Key NewKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1) == 1) {
        EVP_PKEY_keygen(ctx, &key);
    }
    EVP_PKEY_CTX_free(ctx);
    return Key(key);
}

// A certificate for `key` named `name`, signed by the issuer (itself when null).
Cert NewCert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuerKey, const char* altNames) {
    // Shared by all calls, so each certificate of the run gets its own number: issuer and serial
    // together identify a certificate, and one test CA signs several.
    static long serial = 1;
    Cert cert(X509_new());
    X509* x = cert.get();
    // The version field counts from zero, so 2 means X.509 v3, the version that may carry the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Valid from an hour ago until a day from now, both in seconds relative to the current time,
    // so a small clock step during the run does not make the certificate invalid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // For a self-signed certificate the issuer name is read back from `x` itself, so the subject
    // must be set before this line.
    X509_set_issuer_name(x, X509_get_subject_name(issuer != nullptr ? issuer : x));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The context tells the extension code whose keys to hash: "hash" works on the subject `x`,
    // "keyid:always" on the issuer. The public key therefore has to be in `x` by now.
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    const auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        // ASSERT_NE returns from a void function, which this lambda is and NewCert is not; a
        // failure leaves the lambda and NewCert carries on.
        ASSERT_NE(ext, nullptr) << value;
        X509_add_ext(x, ext, -1);
        // X509_add_ext stored a copy, so this one still belongs to the lambda.
        X509_EXTENSION_free(ext);
    };
    // Null `altNames` is what selects a CA: it may sign certificates and gets no server usage or
    // names. With names given, the result is a server's leaf that may not sign others.
    const bool ca = altNames == nullptr;
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add(NID_subject_key_identifier, "hash");
    // Must follow the subject key identifier: when the certificate is its own issuer, the key id
    // is looked up in `x`, where the previous line has just put it.
    add(NID_authority_key_identifier, "keyid:always");
    if (!ca) {
        add(NID_ext_key_usage, "serverAuth");
        add(NID_subject_alt_name, altNames);
    }
    // Signing comes last because the signature covers everything set above; a field changed
    // afterwards would make it invalid.
    X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return cert;
}

// Writes the certificates in the order given, then the key, unencrypted, if there is one. An empty
// list with a key gives a key file; the default null key gives a certificate file.
void WritePem(const fs::path& path, std::initializer_list<X509*> certs, EVP_PKEY* key = nullptr) {
    BIO* bio = BIO_new_file(path.string().c_str(), "w");
    ASSERT_NE(bio, nullptr) << path;
    for (X509* cert : certs) PEM_write_bio_X509(bio, cert);
    if (key != nullptr) PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(bio);
}

// The files, made once and removed at exit.
struct Pki {
    fs::path folder;
    std::string ca, otherCa, chain, key, wrongChain, wrongKey, looseKey, garbage;

    Pki() {
        // The process id in the name keeps test processes running at the same time from
        // overwriting or removing each other's files.
        folder = fs::temp_directory_path() / ("pop3-proxy-tls-test-" + std::to_string(host_os::ProcessId()));
        fs::create_directories(folder);
        const auto file = [this](const char* name) { return (folder / name).string(); };
        ca = file("ca.pem");
        otherCa = file("other-ca.pem");
        chain = file("server.pem");
        key = file("server-key.pem");
        wrongChain = file("wrong.pem");
        wrongKey = file("wrong-key.pem");
        looseKey = file("loose-key.pem");
        garbage = file("garbage.pem");

        const Key caKey = NewKey(), otherKey = NewKey(), serverKey = NewKey(), wrongNameKey = NewKey();
        const Cert caCert = NewCert(caKey.get(), "pop3-proxy test CA", nullptr, nullptr, nullptr);
        const Cert otherCert = NewCert(otherKey.get(), "another test CA", nullptr, nullptr, nullptr);
        const Cert server =
            NewCert(serverKey.get(), "localhost", caCert.get(), caKey.get(), "DNS:localhost,IP:127.0.0.1");
        const Cert wrong = NewCert(wrongNameKey.get(), "other.example", caCert.get(), caKey.get(), "DNS:other.example");
        WritePem(ca, {caCert.get()});
        WritePem(otherCa, {otherCert.get()});
        // The leaf goes first and its issuer after it, the order in which a TLS server's chain
        // file is read. Since the CA is sent along too, a client with another CA reports a
        // self-signed certificate in the chain, which the verification test expects.
        WritePem(chain, {server.get(), caCert.get()});
        WritePem(wrongChain, {wrong.get(), caCert.get()});
        // looseKey holds the same key as `key`, so it matches the server certificate and differs
        // in its file mode alone. A refusal of it can then come from the permissions and not from
        // a mismatch.
        for (const auto& [path, k] : {std::pair{key, serverKey.get()}, std::pair{wrongKey, wrongNameKey.get()},
                                      std::pair{looseKey, serverKey.get()}}) {
            WritePem(path, {}, k);
            fs::permissions(path, path == looseKey ? fs::perms(0644) : fs::perms(0600));
        }
        std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
        // Given the strict mode as well, so that when this file is passed as a key it gets past
        // the permission check and fails on its content.
        fs::permissions(garbage, fs::perms(0600));
    }
    ~Pki() {
        std::error_code ignored;
        // The overload with an error code reports a failed removal through `ignored` instead of
        // throwing, which would end the program from inside a destructor.
        fs::remove_all(folder, ignored);
    }
};

// The static is built on the first call and destroyed at exit, so the files last through all
// tests, and a run that calls this from no test creates none.
const Pki& Files() {
    static const Pki pki;
    return pki;
}

// Returns null after recording a failure, since a function with a return value cannot use ASSERT.
// Tests that dereference the result rely on the certificate files having loaded.
std::shared_ptr<TlsContext> Server(const std::string& chain = Files().chain, const std::string& key = Files().key) {
    std::string error;
    auto context = MakeTlsServerContext({chain, key}, error);
    EXPECT_NE(context, nullptr) << error;
    return context;
}

// `ca` is the file the client verifies the server against; with `verify` false the handshake is
// expected to succeed whatever the certificate says.
std::shared_ptr<TlsContext> Client(const std::string& ca = Files().ca, bool verify = true) {
    std::string error;
    auto context = MakeTlsClientContext({ca, verify}, error);
    EXPECT_NE(context, nullptr) << error;
    return context;
}

}  // namespace

// For the connection tests: the proxy's certificate, and a client that trusts it.
std::shared_ptr<TlsContext> TestServerTls() { return Server(); }
// Defined between two unnamed namespaces, like TestServerTls, so that both have external linkage
// and other test sources can call them.
std::shared_ptr<TlsContext> TestClientTls() { return Client(); }

namespace {

// ---- Loopback sockets and a pump ----------------------------------------------------

struct SocketPair {
    asio::ip::tcp::socket client, server;
};

SocketPair Connect(asio::io_context& io) {
    // Port 0 lets the system choose a free port, which local_endpoint() then reports. The kernel
    // completes a connection to a listening socket by itself, so the blocking connect returns
    // before accept is called, on one thread.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    SocketPair pair{asio::ip::tcp::socket(io), asio::ip::tcp::socket(io)};
    pair.client.connect(acceptor.local_endpoint());
    acceptor.accept(pair.server);
    // Small socket buffers, so that big writes meet a full socket and are retried.
    for (asio::ip::tcp::socket* socket : {&pair.client, &pair.server}) {
        socket->set_option(asio::socket_base::send_buffer_size(16384));
        socket->set_option(asio::socket_base::receive_buffer_size(16384));
    }
    return pair;
}

// One end's job: `step` is called until it says anything but "want"; on a want the
// task waits for that readiness of its socket, as the connection does.
struct Task {
    // Not owned, and neither is whatever `step` refers to: the stream and its Sender or Receiver
    // must outlive the task. The Task must also stay at its address while Pump runs, because the
    // wait handler writes through a pointer to it.
    asio::ip::tcp::socket* socket;
    std::function<IoResult()> step;
    IoResult result{};
    bool finished = false;
    // True from the start of a wait until its handler runs. Pump skips the task meanwhile, which
    // keeps it to one pending wait and leaves `step` uncalled until the socket is ready.
    bool waiting = false;
};

// Runs the tasks to their ends; false when they take longer than the limit (two seconds
// once one has failed: the others may wait for what will never come).
bool Pump(asio::io_context& io, std::vector<Task*> tasks, std::chrono::seconds limit = 20s) {
    // Each round steps every task that is neither finished nor waiting, then lets the io_context
    // run a handler, which makes a waiting task ready again. A true result means that all tasks
    // ended, not that they succeeded: the caller looks at each `result`.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool running = false;
        for (Task* task : tasks) {
            if (task->finished) continue;
            running = true;
            if (task->waiting) continue;
            const IoResult r = task->step();
            if (r.status == Status::kWantRead || r.status == Status::kWantWrite) {
                task->waiting = true;
                // The handler ignores its error code, so a cancelled wait clears `waiting` just as
                // a ready socket does.
                task->socket->async_wait(
                    r.status == Status::kWantRead ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                    [task](asio::error_code) { task->waiting = false; });
            } else {
                task->result = r;
                task->finished = true;
                // Taking the minimum means a failure can shorten the limit but not extend it: an
                // error 3 seconds into a 20 second limit moves the end to 5 seconds, one at 19
                // seconds leaves it at 20.
                if (r.status == Status::kError) deadline = std::min(deadline, std::chrono::steady_clock::now() + 2s);
            }
        }
        if (!running) return true;
        if (std::chrono::steady_clock::now() > deadline) {
            for (Task* task : tasks) {
                // Cancelling makes the pending handlers due, and the poll below runs them while
                // the tasks still exist. Left queued, they would write to dead Task objects the
                // next time this io_context ran.
                if (task->waiting) task->socket->cancel();
            }
            io.restart();
            io.poll();
            return false;
        }
        // An io_context that ran out of work stays stopped, and run_one_for would return at once
        // without this. The 100 ms bound brings the loop back to the deadline check when no socket
        // becomes ready.
        io.restart();
        io.run_one_for(100ms);
    }
}

// Captures the stream by reference. Calling the step again after a want continues the same
// handshake, since its state lives in the stream.
Task Handshake(Stream& stream) {
    return {&stream.Socket(), [&stream] { return stream.Handshake(); }};
}

// Writes `data` in pieces of at most `piece` bytes, from one of two copies in turn, so
// that a write that must be retried comes from a buffer that has moved.
struct Sender {
    Stream& stream;
    std::string data, copy;
    size_t piece;
    // `sent` counts bytes accepted by the stream, `calls` counts attempts including those that had
    // to wait; the parity of `calls` picks the copy to write from.
    size_t sent = 0, calls = 0;
    bool partial = false;  // a write took less than it was given
    bool blocked = false;  // a write had to wait for the socket

    // Relies on `data` being declared before `copy`: members are initialised in that order, so
    // `bytes` is copied first and moved from second.
    Sender(Stream& s, std::string bytes, size_t p) : stream(s), data(bytes), copy(std::move(bytes)), piece(p) {}

    Task Job() {
        return {&stream.Socket(), [this] {
                    while (sent < data.size()) {
                        // The counter advances on a wait too. If the first call writes from `data`
                        // and must wait, the retry offers the same offset and size from `copy`, at
                        // another address, and the stream has to accept that.
                        const std::string& from = calls++ % 2 == 0 ? data : copy;
                        const size_t size = std::min(piece, data.size() - sent);
                        const IoResult r = stream.Write(from.data() + sent, size);
                        blocked |= r.status == Status::kWantWrite;
                        // Leaves `sent` alone on a want, so the next step repeats exactly this
                        // piece; an error leaves by the same way and ends the task.
                        if (!r.Ok()) return r;
                        partial |= r.bytes < size;
                        sent += r.bytes;
                    }
                    return IoResult::Done(sent);
                }};
    }
};

// Reads in pieces of `piece` bytes until `wanted` bytes came, or the stream ended.
struct Receiver {
    Stream& stream;
    size_t wanted, piece;
    std::string got = {};

    Task Job() {
        return {&stream.Socket(), [this] {
                    // A fresh buffer on each step loses nothing, since the bytes read are moved
                    // into `got` before the next read can ask to wait.
                    std::vector<char> buffer(piece);
                    while (got.size() < wanted) {
                        // Never asks for more than is still wanted, so surplus bytes stay in the
                        // stream. The buffering test depends on this: it takes 7 bytes of a longer
                        // record and looks for the rest.
                        const IoResult r = stream.Read(buffer.data(), std::min(piece, wanted - got.size()));
                        // Covers the end of the stream as well: the task then finishes with
                        // kClosed, and `got` keeps what had come by then.
                        if (!r.Ok()) return r;
                        // A successful read of zero bytes would leave this loop making no
                        // progress.
                        EXPECT_GT(r.bytes, 0u);
                        got.append(buffer.data(), r.bytes);
                    }
                    return IoResult::Done(got.size());
                }};
    }
};

// Repeats after 251 bytes, a prime, so that lost, doubled or swapped pieces of the usual
// power-of-two sizes show up in a comparison. With seed 1 the bytes begin 1, 132, 12, the last
// from 263 % 251.
std::string Pattern(size_t size, unsigned seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed) % 251);
    return text;
}

class TlsTest : public ::testing::Test {
protected:
    // A fixture member, so it outlives the streams and sockets that the test bodies create on it.
    asio::io_context io_;

    // Wraps both ends of a fresh connection and drives both handshakes.
    struct Connected {
        // The tasks point into these heap objects, so a Connected can be moved or returned without
        // breaking them.
        std::unique_ptr<Stream> client, server;
        Task clientTask, serverTask;
    };
    Connected Handshakes(TlsContext& client, TlsContext& server, const std::string& name = "localhost") {
        SocketPair pair = Connect(io_);
        Connected c;
        // The server end gets an empty name; the client end gets the one it expects to find in the
        // server's certificate.
        c.server = server.Wrap(std::move(pair.server), {});
        c.client = client.Wrap(std::move(pair.client), name);
        c.clientTask = Handshake(*c.client);
        c.serverTask = Handshake(*c.server);
        // Checks just that both sides came to an end. A refused handshake passes here too, with
        // kError in the tasks, so that the failure tests can use the same helper.
        EXPECT_TRUE(Pump(io_, {&c.clientTask, &c.serverTask}));
        return c;
    }
};

TEST_F(TlsTest, BothRolesHandshakeByHostNameOrAddressAndCarryDataBothWaysAtOddSizes) {
    const auto server = Server();
    const auto client = Client();
    // Both are in the server certificate's alternative names, one as a DNS entry and one as an IP
    // entry, which are matched in different ways.
    for (const char* name : {"localhost", "127.0.0.1"}) {
        Connected c = Handshakes(*client, *server, name);
        ASSERT_EQ(c.clientTask.result.status, Status::kDone) << name << ": " << c.clientTask.result.error;
        ASSERT_EQ(c.serverTask.result.status, Status::kDone) << c.serverTask.result.error;
        EXPECT_TRUE(c.client->Describe().starts_with("TLSv1.")) << c.client->Describe();
        EXPECT_EQ(c.client->Describe(), c.server->Describe());
        EXPECT_TRUE(c.server->Handshake().Ok());  // established stays established

        // A megabyte offered in one write goes in partial writes; the other way odd pieces.
        Sender up(*c.client, Pattern(1 << 20, 1), 1 << 20);
        // Pieces of 4093 bytes do not divide the total: if each is taken whole, 24 of them make
        // 98232 bytes and a last one of 1769 completes the 100001.
        Sender down(*c.server, Pattern(100001, 2), 4093);
        Receiver atServer{*c.server, up.data.size(), 1021};
        Receiver atClient{*c.client, down.data.size(), 333};
        // All four must run together. The megabyte does not fit the small socket buffers, so the
        // writer finishes only if the other end reads, and each stream here reads and writes in
        // turns.
        Task tasks[] = {up.Job(), down.Job(), atServer.Job(), atClient.Job()};
        ASSERT_TRUE(Pump(io_, {&tasks[0], &tasks[1], &tasks[2], &tasks[3]}));
        for (const Task& t : tasks) EXPECT_EQ(t.result.status, Status::kDone) << t.result.error;
        EXPECT_TRUE(up.partial);
        EXPECT_TRUE(up.blocked);  // and was retried from the other copy
        // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary text.
        EXPECT_TRUE(atServer.got == up.data);
        EXPECT_TRUE(atClient.got == down.data);
    }
}

TEST_F(TlsTest, BytesOfADecryptedRecordAreBufferedAndReadWithoutWaiting) {
    Connected c = Handshakes(*Client(), *Server());
    ASSERT_EQ(c.clientTask.result.status, Status::kDone) << c.clientTask.result.error;
    // The piece limit of 100 exceeds the 30 byte line, so it is offered in a single write. The
    // reader takes 7 bytes of it and 23 remain.
    Sender hello(*c.server, "+OK a greeting in one record\r\n", 100);
    Receiver first{*c.client, 7, 7};
    Task tasks[] = {hello.Job(), first.Job()};
    ASSERT_TRUE(Pump(io_, {&tasks[0], &tasks[1]}));
    EXPECT_EQ(first.got, "+OK a g");
    // These bytes have already left the socket, so waiting for it to become readable could last
    // forever. A caller has to ask Buffered() before it waits.
    ASSERT_TRUE(c.client->Buffered());
    std::string rest(100, '\0');
    const IoResult r = c.client->Read(rest.data(), rest.size());
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(rest.substr(0, r.bytes), "reeting in one record\r\n");
    EXPECT_FALSE(c.client->Buffered());
    EXPECT_EQ(c.client->Read(rest.data(), rest.size()).status, Status::kWantRead);
}

// The bytes that are there now, from one raw socket to another.
size_t Pass(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    char buffer[4096];
    size_t moved = 0;
    // Reading no more than available() reports keeps read_some from blocking; the loop ends when
    // nothing is there at that moment, even if more is on its way.
    while (const size_t there = from.available()) {
        const size_t n = from.read_some(asio::buffer(buffer, std::min(sizeof buffer, there)));
        asio::write(to, asio::buffer(buffer, n));
        moved += n;
    }
    return moved;
}

// The receive low-water mark is the number of bytes that must be in the socket before a wait for
// reading completes. The tests read it back to see what the stream has asked for.
size_t LowWater(asio::ip::tcp::socket& socket) {
    asio::socket_base::receive_low_watermark mark;
    socket.get_option(mark);
    return static_cast<size_t>(mark.value());
}

TEST_F(TlsTest, ARecordThatComesInPiecesWakesTheReaderOnceItIsWhole) {
    // client stream <-> (near, far: the test's raw sockets) <-> server stream
    SocketPair toClient = Connect(io_), toServer = Connect(io_);
    // The two inner ends stay raw, so the test decides when and in what portions the server's
    // bytes reach the client.
    asio::ip::tcp::socket& near = toClient.server;
    asio::ip::tcp::socket& far = toServer.client;
    auto client = Client()->Wrap(std::move(toClient.client), "localhost");
    auto server = Server()->Wrap(std::move(toServer.server), {});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const IoResult c = client->Handshake(), s = server->Handshake();
        ASSERT_NE(c.status, Status::kError) << c.error;
        ASSERT_NE(s.status, Status::kError) << s.error;
        const size_t moved = Pass(near, far) + Pass(far, near);
        // Both handshakes being done is not enough: a round must also move nothing, or leftover
        // bytes could be taken for the start of the record captured below.
        if (c.Ok() && s.Ok() && moved == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        if (moved == 0) std::this_thread::sleep_for(1ms);
    }

    const std::string message = Pattern(1000, 3);
    ASSERT_EQ(server->Write(message.data(), message.size()).bytes, message.size());
    std::string record;  // one: a 5-byte header, the last two its body's length
    // The size test comes first, so the length bytes are not read before they exist. If they are 3
    // and 249, the body has 3 * 256 + 249 = 1017 bytes and the record is whole at 1022. The
    // unsigned casts keep a byte such as 249 from turning negative.
    const auto whole = [&record] {
        return record.size() >= 5 && record.size() >= 5 + (size_t{static_cast<unsigned char>(record[3])} << 8) +
                                                          static_cast<unsigned char>(record[4]);
    };
    while (!whole()) {
        char buffer[4096];
        if (far.available() > 0) record.append(buffer, far.read_some(asio::buffer(buffer)));
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    // Ensures that the second cut, at 300 bytes, falls inside the body.
    ASSERT_GT(record.size(), 300u);

    asio::ip::tcp::socket& socket = client->Socket();
    std::vector<char> buffer(64 * 1024);
    size_t given = 0;
    // A piece of the header, then of the body: each time the mark asks for what is missing,
    // and nothing is handed on meanwhile.
    for (const size_t upTo : {size_t{3}, size_t{300}}) {
        asio::write(near, asio::buffer(record.data() + given, upTo - given));
        while (socket.available() < upTo - given) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        given = upTo;
        EXPECT_EQ(client->Read(buffer.data(), buffer.size()).status, Status::kWantRead);
        EXPECT_FALSE(client->Buffered());
        // After 3 bytes the header lacks 5 - 3 = 2. After 300 the length is known, and the mark
        // covers the rest of the body: 722 for a record of 1022 bytes.
        EXPECT_EQ(LowWater(socket), upTo < 5 ? 5 - upTo : record.size() - upTo);
    }
    bool woken = false;
    socket.async_wait(asio::socket_base::wait_read, [&](asio::error_code) { woken = true; });
    io_.restart();
    io_.run_for(100ms);
    EXPECT_FALSE(woken);  // the piece alone does not wake the reader
    asio::write(near, asio::buffer(record.data() + given, record.size() - given));
    io_.restart();
    while (!woken && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    ASSERT_TRUE(woken);
    const IoResult r = client->Read(buffer.data(), buffer.size());
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(std::string(buffer.data(), r.bytes), message);
    EXPECT_EQ(LowWater(socket), 5u);  // the next header
}

TEST_F(TlsTest, WhileRecordsStreamInAReaderThatAllowsItGathersUntilToldToStop) {
    Connected c = Handshakes(*Client(), *Server());
    ASSERT_EQ(c.clientTask.result.status, Status::kDone) << c.clientTask.result.error;
    asio::ip::tcp::socket& socket = c.client->Socket();
    std::vector<char> buffer(1024);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // One record from server to client. Waiting for bytes to arrive before the read keeps the read
    // from answering kWantRead; the text must come back from a single read.
    const auto echo = [&](const char* text) {
        EXPECT_TRUE(c.server->Write(text, std::strlen(text)).Ok());
        while (socket.available() == 0) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        const IoResult r = c.client->Read(buffer.data(), buffer.size());
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(std::string(buffer.data(), r.bytes), text);
    };
    for (int i = 0; i < 4; ++i) echo("+OK read at once\r\n");
    EXPECT_EQ(c.client->Gathering().count(), 0);  // not without the waiter's leave
    EXPECT_EQ(LowWater(socket), 5u);

    c.client->AllowGathering();
    // Reads close together make a stream (a busy machine may part them: tried again).
    for (int tries = 0; tries < 50 && c.client->Gathering().count() == 0; ++tries) {
        // Up to 50 rounds of three quick reads; the loop stops at the first round after which the
        // stream reports a gathering time above zero.
        for (int i = 0; i < 3; ++i) echo("+OK a line of a stream\r\n");
    }
    ASSERT_GT(c.client->Gathering().count(), 0);
    // Above the header's 5 bytes, so the arrival of one short record no longer counts as readable.
    EXPECT_GT(LowWater(socket), 5u);
    // A record alone does not wake the reader until the waiter ends the gathering.
    const std::string last = "+OK the last line\r\n";
    ASSERT_TRUE(c.server->Write(last.data(), last.size()).Ok());
    while (socket.available() == 0) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    bool woken = false;
    socket.async_wait(asio::socket_base::wait_read, [&](asio::error_code) { woken = true; });
    io_.restart();
    io_.run_for(100ms);
    EXPECT_FALSE(woken);
    // The wait begun above is still pending. Lowering the mark with a whole record already in the
    // socket must complete that same wait; the test does not start another.
    c.client->StopGathering();
    EXPECT_EQ(c.client->Gathering().count(), 0);
    EXPECT_EQ(LowWater(socket), 5u);
    io_.restart();
    while (!woken && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    ASSERT_TRUE(woken);
    const IoResult r = c.client->Read(buffer.data(), buffer.size());
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(std::string(buffer.data(), r.bytes), last);
}

TEST_F(TlsTest, AServerTheClientCannotVerifyFailsTheHandshakeWithTheReason) {
    const auto server = Server();
    // Signed by the CA the client is given, but issued for other.example, so the name is the one
    // thing that can fail.
    const auto wrongName = Server(Files().wrongChain, Files().wrongKey);
    struct Case {
        const char* what;
        // A reference: the contexts held by the two pointers above must live as long as the table.
        TlsContext& server;
        std::string ca, name;
        const char* reason;
    } const cases[] = {
        {"untrusted CA", *server, Files().otherCa, "localhost",
         "certificate verify failed: self-signed certificate in certificate chain"},
        {"another name", *wrongName, Files().ca, "localhost", "certificate verify failed: hostname mismatch"},
        {"another address", *server, Files().ca, "127.0.0.2", "certificate verify failed: IP address mismatch"},
    };
    for (const Case& c : cases) {
        Connected ends = Handshakes(*Client(c.ca), c.server, c.name);
        EXPECT_EQ(ends.clientTask.result.status, Status::kError) << c.what;
        EXPECT_NE(ends.clientTask.result.error.find(c.reason), std::string::npos) << ends.clientTask.result.error;
        // The client's alert ends the server's side too, with a reason of its own.
        EXPECT_EQ(ends.serverTask.result.status, Status::kError) << c.what;
        EXPECT_FALSE(ends.serverTask.result.error.empty());
        // The null buffer shows that a failed stream has to answer with its error before it stores
        // anything.
        EXPECT_EQ(ends.client->Read(nullptr, 1).status, Status::kError);  // broken stays broken
    }
    // Without verification the same servers are taken.
    for (TlsContext* s : {server.get(), wrongName.get()}) {
        // The wrong CA is given on purpose, and the second server has the wrong name too, so
        // success shows that neither check is applied.
        Connected ends = Handshakes(*Client(Files().otherCa, false), *s, "localhost");
        EXPECT_EQ(ends.clientTask.result.status, Status::kDone) << ends.clientTask.result.error;
    }
}

TEST_F(TlsTest, CloseSendsCloseNotifyAndAPeerThatJustClosesEndsTheStreamToo) {
    for (const bool notify : {true, false}) {
        Connected c = Handshakes(*Client(), *Server());
        ASSERT_EQ(c.clientTask.result.status, Status::kDone) << c.clientTask.result.error;
        if (notify) {
            c.client->Close();
            // A second Close must do no harm, and the write after it must fail instead of reaching
            // the peer.
            c.client->Close();
            EXPECT_EQ(c.client->Write("x", 1).status, Status::kError);
        } else {
            // No close_notify, as many POP3 clients do after QUIT (having read the reply, so
            // that the socket closes with a FIN and not a reset).
            Sender bye(*c.server, "+OK bye\r\n", 100);
            Receiver reply{*c.client, 9, 100};
            Task tasks[] = {bye.Job(), reply.Job()};
            ASSERT_TRUE(Pump(io_, {&tasks[0], &tasks[1]}));
            EXPECT_EQ(reply.got, "+OK bye\r\n");
            // Closes the socket beneath the TLS stream, so the server sees the TCP connection end
            // with no TLS message before it.
            c.client->Socket().close();
        }
        // Wants one byte that will not come, so the job can end only through the stream's state.
        // Both kinds of ending must give kClosed, not kError.
        Receiver reader{*c.server, 1, 16};
        Task task = reader.Job();
        ASSERT_TRUE(Pump(io_, {&task}));
        EXPECT_EQ(task.result.status, Status::kClosed) << notify << ": " << task.result.error;
        c.server->Close();
    }
}

TEST_F(TlsTest, AHandshakeCutShortOrBelowTls12IsRefused) {
    // A peer that closes at once.
    {
        SocketPair pair = Connect(io_);
        auto server = Server()->Wrap(std::move(pair.server), {});
        pair.client.close();
        Task task = Handshake(*server);
        ASSERT_TRUE(Pump(io_, {&task}));
        // Unlike the end of an established stream, a close before the handshake is done counts as
        // an error.
        EXPECT_EQ(task.result.status, Status::kError);
        EXPECT_NE(task.result.error.find("closed the connection during the TLS handshake"), std::string::npos)
            << task.result.error;
    }
    // A client that speaks TLS 1.1 at most.
    SSL_CTX* old = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(old, nullptr);
    // OpenSSL's higher security levels rule out the old protocol versions or the signatures they
    // use, so the client has to go down to level 0 to offer them at all.
    SSL_CTX_set_security_level(old, 0);
    SSL_CTX_set_cipher_list(old, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(old, TLS1_VERSION);
    if (SSL_CTX_set_max_proto_version(old, TLS1_1_VERSION) != 1) {
        // GTEST_SKIP returns from the test, so the context is freed first. The closed-connection
        // half above has already been checked by then.
        SSL_CTX_free(old);
        GTEST_SKIP() << "this OpenSSL cannot make a TLS 1.1 client";
    }
    SocketPair pair = Connect(io_);
    // The SSL object works on the descriptor directly, and a blocking handshake call would stop
    // the one thread that also has to drive the server.
    pair.client.non_blocking(true);
    SSL* ssl = SSL_new(old);
    // SSL_set_fd does not take ownership of the descriptor: asio's socket still closes it, and
    // SSL_free leaves it open.
    SSL_set_fd(ssl, static_cast<int>(pair.client.native_handle()));
    SSL_set_connect_state(ssl);
    Task client{&pair.client, [ssl] {
                    // SSL_get_error also looks at the thread's error queue, which the server
                    // stream on this thread shares. Clearing it before and after keeps either side
                    // from reading the other's errors.
                    ERR_clear_error();
                    const int r = SSL_do_handshake(ssl);
                    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
                    ERR_clear_error();
                    if (e == SSL_ERROR_WANT_READ) return IoResult::Want(Status::kWantRead);
                    if (e == SSL_ERROR_WANT_WRITE) return IoResult::Want(Status::kWantWrite);
                    return r == 1 ? IoResult::Done(0) : IoResult::Failed("refused");
                }};
    auto server = Server()->Wrap(std::move(pair.server), {});
    Task serverTask = Handshake(*server);
    EXPECT_TRUE(Pump(io_, {&client, &serverTask}));
    EXPECT_EQ(client.result.status, Status::kError);
    EXPECT_EQ(serverTask.result.status, Status::kError);
    EXPECT_NE(serverTask.result.error.find("unsupported protocol"), std::string::npos) << serverTask.result.error;
    SSL_free(ssl);
    SSL_CTX_free(old);
}

TEST(TlsContextTest, BadCertificatesAndKeysAreRefusedWithTheReason) {
    const Pki& f = Files();
    struct Case {
        std::string cert, key;
        // Each text must occur somewhere in the error; for the unreadable PEM files only the part
        // naming the file is checked.
        std::vector<std::string> mentions;
    } const cases[] = {
        {f.chain,
         f.looseKey,
         {"TLS key " + f.looseKey + " is readable by others (mode 0644): chmod 600 " + f.looseKey}},
        {f.chain, f.wrongKey, {"TLS key " + f.wrongKey + ": key values mismatch"}},
        {"/no/such/cert.pem", f.key, {"TLS certificate /no/such/cert.pem: No such file or directory"}},
        {f.garbage, f.key, {"TLS certificate " + f.garbage + ": "}},
        {f.chain, f.garbage, {"TLS key " + f.garbage + ": "}},
        {f.chain, "", {"needs a certificate and its key"}},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(MakeTlsServerContext({c.cert, c.key}, error), nullptr) << c.cert << " " << c.key;
        for (const std::string& mention : c.mentions) EXPECT_NE(error.find(mention), std::string::npos) << error;
    }
    std::string error;
    EXPECT_EQ(MakeTlsClientContext({f.garbage, true}, error), nullptr);
    EXPECT_TRUE(error.starts_with("upstream CA file " + f.garbage + ": ")) << error;
    EXPECT_NE(MakeTlsClientContext({"", true}, error), nullptr) << error;  // the system's store
}

TEST(TlsContextTest, AReloadTakesNewFilesAndKeepsTheOldContextWhenTheyAreBad) {
    std::vector<std::string> lines;
    std::mutex mutex;
    // The sink refers to `lines` and `mutex` on this stack frame, so it must be removed before the
    // test returns.
    Logger::Instance().SetSink([&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    Config next;
    next.tlsCert = Files().chain;
    next.tlsKey = Files().key;
    const std::shared_ptr<TlsContext> current = Server();
    // The files are the same ones `current` was made from, yet a reload must build a new context:
    // a renewed certificate usually keeps its path.
    const std::shared_ptr<TlsContext> fresh = ReloadServerTls(next, current);
    EXPECT_NE(fresh, nullptr);
    EXPECT_NE(fresh, current);

    next.tlsKey = Files().looseKey;
    // A key that is refused gives back the very same pointer, so service goes on with the old
    // certificate.
    EXPECT_EQ(ReloadServerTls(next, current), current);
    next.tlsCert = next.tlsKey = "";
    EXPECT_EQ(ReloadServerTls(next, current), nullptr);  // no certificate: no TLS towards clients
    // Removed before the first ASSERT below, which could otherwise leave the test with the sink
    // still pointing at its locals.
    Logger::Instance().SetSink(nullptr);
    std::lock_guard lock(mutex);
    const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("tls-reload-failed") != std::string::npos;
    });
    // Has to be an ASSERT, since the next line dereferences the iterator.
    ASSERT_NE(failed, lines.end());
    EXPECT_NE(failed->find("chmod 600"), std::string::npos) << *failed;
}

#endif

}  // namespace
}  // namespace host
