/*
 * Carries TLS over a non-blocking TCP socket with SChannel: Drive exchanges the handshake
 * messages, Finish accepts or refuses the session, and Read and Write turn records into plain
 * bytes and back. Received bytes wait in in_ between inStart_ and inEnd_, unsent ones in out_ from
 * outStart_, and decrypted ones the caller had no room for in plain_. When the socket cannot go
 * on, a call returns kWantRead or kWantWrite with its state kept in the members, and the caller
 * repeats it later. Handshake has to succeed before Read and Write carry data, and the first
 * failure is kept as the reason given from then on.
 */
#include "host/schannel_stream.h"

#include <schannel.h>

#include <asio/error.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace host {
namespace {

// What one receive may take: four of the largest records (2^14 bytes of data, 2048 of
// expansion and a 5-byte header).
constexpr size_t kRecordBytes = 16 * 1024 + 2048 + 5;
// 4 times 18437 is 73748 bytes. A message that fills all of it and is still incomplete makes
// Receive fail.
constexpr size_t kReceiveBytes = 4 * kRecordBytes;

// These mean that the call is to be repeated later, not that the connection broke.
bool NotNow(const asio::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
}

std::string Utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The size counts the terminator, so 1 is an empty text and 0 a failed conversion.
    if (size <= 1) return {};
    // "abc" needs 4 bytes here; the terminator is written too and cut off again below.
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

// Our own words for the codes a TLS client meets most, where the system has none.
const char* KnownText(long code) {
    switch (static_cast<HRESULT>(code)) {
        case SEC_E_ILLEGAL_MESSAGE: return "the peer's TLS message was unexpected or badly formed";
        case SEC_E_ALGORITHM_MISMATCH: return "no TLS version or cipher in common with the peer";
        case SEC_E_UNSUPPORTED_FUNCTION: return "the TLS function or version is not supported";
        case SEC_E_INTERNAL_ERROR: return "the system's TLS failed (an internal error: often no TLS version in common)";
        case SEC_E_INVALID_TOKEN: return "the peer's TLS data is not valid";
        case SEC_E_MESSAGE_ALTERED: return "a TLS record was altered";
        case SEC_E_DECRYPT_FAILURE: return "a TLS record does not decrypt";
        case SEC_E_CONTEXT_EXPIRED: return "the TLS session has ended";
        case SEC_E_INCOMPLETE_MESSAGE: return "a TLS record is incomplete";
        case SEC_E_BUFFER_TOO_SMALL: return "a buffer is too small for a TLS record";
        case SEC_E_INSUFFICIENT_MEMORY: return "not enough memory for TLS";
        case SEC_E_NO_CREDENTIALS: return "no TLS credentials";
        case SEC_E_UNKNOWN_CREDENTIALS: return "the TLS credentials were not recognised";
        case SEC_E_WRONG_PRINCIPAL: return "the certificate is not for the server's name";
        case SEC_E_UNTRUSTED_ROOT: return "the certificate chain ends at a root that is not trusted";
        case SEC_E_CERT_EXPIRED: return "the certificate has expired";
        case SEC_E_CERT_UNKNOWN: return "the certificate could not be checked";
        case CERT_E_UNTRUSTEDROOT: return "the certificate chain ends at a root that is not trusted";
        case CERT_E_CN_NO_MATCH: return "the certificate is not for the server's name";
        case CERT_E_EXPIRED: return "the certificate has expired or is not valid yet";
        case CERT_E_CHAINING: return "the certificate does not chain to a trusted CA";
        case CERT_E_WRONG_USAGE: return "the certificate is not for server authentication";
        case CERT_E_REVOKED: return "the certificate has been revoked";
        case CERT_E_UNTRUSTEDCA: return "a CA of the certificate's chain is not trusted";
        case CERT_E_INVALID_NAME: return "the certificate has a name that is not valid";
        case TRUST_E_CERT_SIGNATURE: return "a signature of the certificate's chain does not verify";
        case CRYPT_E_NOT_FOUND: return "not found";
        case CRYPT_E_ASN1_BADTAG: return "not a certificate (bad DER)";
        // Null makes SecurityStatusText fall back to the bare word "error".
        default: return nullptr;
    }
}

// Empty, or why the bytes at the start of a record cannot be TLS: a peer that speaks
// plain text on a TLS port would otherwise be waited for (Wine's SChannel reads "+OK P"
// as the start of a record 8 KB long).
std::string NotTls(const char* record, size_t size) {
    // One byte cannot be judged yet and passes; the check is made again when more has come.
    if (size < 2) return {};
    const unsigned char type = static_cast<unsigned char>(record[0]);
    // A TLS record starts with its content type, 20 to 23, and then the major version, 3. The '+'
    // of "+OK" is 43 and fails at once.
    if (type >= 20 && type <= 23 && record[1] == 3) return {};
    std::string sample;
    // The sample ends at the first line break or after 40 bytes: "+OK ready" and a line break is
    // quoted as '+OK ready'.
    for (size_t i = 0; i < std::min<size_t>(size, 40) && record[i] != '\r' && record[i] != '\n'; ++i) {
        const unsigned char c = static_cast<unsigned char>(record[i]);
        // Control bytes, quotes and backslashes from the peer become '?', so they cannot garble
        // the message they are quoted in.
        sample += c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? static_cast<char>(c) : '?';
    }
    return "the peer does not speak TLS (it sent '" + sample + "')";
}

}  // namespace

// The system's own text comes first, then KnownText, then "error"; the code in hex always follows.
std::string SecurityStatusText(long code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the function expects the address of the pointer and allocates the text
    // itself, hence the cast here and the LocalFree below. IGNORE_INSERTS leaves placeholders
    // alone, as there are no arguments to fill them.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string said = length > 0 && text != nullptr ? Utf8(text) : std::string();
    if (text != nullptr) LocalFree(text);
    // The full stop and line end go, because the code is added in parentheses.
    while (!said.empty() && (said.back() == ' ' || said.back() == '.' || said.back() == '\r' || said.back() == '\n')) {
        said.pop_back();
    }
    if (said.empty()) {
        const char* known = KnownText(code);
        said = known != nullptr ? known : "error";
    }
    // "0x", eight digits and the terminator take 11 of the 16 bytes.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return said + " (" + hex + ")";
}

// Nothing is thrown for a bad socket mode or missing credentials: the reason is recorded, and
// Unusable hands it out later.
SchannelStream::SchannelStream(SharedCredentials credentials, asio::ip::tcp::socket socket)
    : credentials_(std::move(credentials)), socket_(std::move(socket)), in_(kReceiveBytes) {
    asio::error_code ec;
    // Without this a read or write would stall the thread instead of ending in the codes NotNow
    // knows.
    socket_.non_blocking(true, ec);
    if (ec) Fail("cannot make the socket non-blocking: " + ec.message());
    if (credentials_ == nullptr) Fail("no TLS credentials");
}

// Close comes first because its farewell to the peer still needs the security context.
SchannelStream::~SchannelStream() {
    Close();
    if (haveContext_) DeleteSecurityContext(&context_);
}

// The first reason stays, since later failures tend to be mere consequences of it.
void SchannelStream::Fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
}

IoResult SchannelStream::Unusable() const {
    return IoResult::Failed(closed_ && failure_.empty() ? "the TLS stream is closed" : failure_);
}

// Returns the recorded reason, which is an earlier one if there was any, and not necessarily the
// one passed in.
IoResult SchannelStream::Failed(std::string why) {
    Fail(std::move(why));
    return IoResult::Failed(failure_);
}

// Records must leave whole and in order, so out_ stays as it is until all of it is sent. If the
// socket takes 500 of 1200 bytes, outStart_ becomes 500 and a later call goes on with the other
// 700.
IoResult SchannelStream::SendOut() {
    while (outStart_ < out_.size()) {
        asio::error_code ec;
        const size_t n = socket_.write_some(asio::buffer(out_.data() + outStart_, out_.size() - outStart_), ec);
        if (NotNow(ec)) return IoResult::Want(IoResult::Status::kWantWrite);
        if (ec) {
            // Tells Close not to try a farewell on a dead connection.
            peerGone_ = true;
            return Failed(ec.message());
        }
        outStart_ += n;
    }
    out_.clear();
    outStart_ = 0;
    return IoResult::Done(0);
}

// Makes one read from the socket and appends it at inEnd_. The peer's close is reported as kClosed
// and not as a failure: Drive makes a failure of it, Read passes it on.
IoResult SchannelStream::Receive() {
    // What is left moves to the front once, before more comes: each byte moves at most once.
    if (inStart_ == inEnd_) {
        inStart_ = inEnd_ = 0;
    } else if (inStart_ > 0) {
        // With the range 100 to 250, 150 bytes move and the range becomes 0 to 150. The two places
        // may overlap, hence memmove.
        std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
        inEnd_ -= inStart_;
        inStart_ = 0;
    }
    // Reading into no room would bring nothing, and the callers' loops would never advance.
    if (inEnd_ == in_.size()) return Failed("a TLS message larger than " + std::to_string(in_.size()) + " bytes");
    asio::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_), ec);
    if (NotNow(ec)) return IoResult::Want(IoResult::Status::kWantRead);
    if (ec == asio::error::eof) {
        peerGone_ = true;
        return {IoResult::Status::kClosed, 0, {}};
    }
    if (ec) {
        peerGone_ = true;
        return Failed(ec.message());
    }
    inEnd_ += n;
    // New bytes make it worth trying the waiting record or handshake message again.
    needInput_ = false;
    return IoResult::Done(n);
}

// Loops over three things: send what is pending, receive if more input is needed, take one
// Negotiate step. It succeeds only when the negotiation is over and its last bytes are out. Read
// uses it again for messages that come after the handshake.
IoResult SchannelStream::Drive() {
    for (;;) {
        // Output goes first: the peer cannot answer what it has not got, and the last handshake
        // message must leave before success is reported.
        if (outStart_ < out_.size()) {
            const IoResult sent = SendOut();
            if (!sent.Ok()) return sent;
        }
        if (negotiated_) return IoResult::Done(0);
        if (needInput_) {
            const IoResult got = Receive();
            if (got.status == IoResult::Status::kClosed) {
                return Failed("the peer closed the connection during the TLS handshake");
            }
            if (!got.Ok()) return got;
        }
        size_t unused = 0;
        const size_t size = inEnd_ - inStart_;
        if (!NotTls(in_.data() + inStart_, size).empty()) return Failed(NotTls(in_.data() + inStart_, size));
        const SECURITY_STATUS status = Negotiate(in_.data() + inStart_, size, out_, unused);
        switch (status) {
            case SEC_E_OK:
                inStart_ = inEnd_ - std::min(unused, size);  // bytes after the handshake: data
                negotiated_ = true;
                continue;
            case SEC_I_CONTINUE_NEEDED:
                // The step leaves its unused bytes at the end of the input: of 700 bytes with 200
                // unused, inStart_ moves on by 500. The min keeps it from moving backwards.
                inStart_ = inEnd_ - std::min(unused, size);
                // Leftover bytes may already hold the next message, so they are tried before the
                // socket is read.
                needInput_ = unused == 0;
                continue;
            // Nothing was used up; the same bytes are offered again with more behind them.
            case SEC_E_INCOMPLETE_MESSAGE: needInput_ = true; continue;
            case SEC_I_INCOMPLETE_CREDENTIALS:
                // The peer asks for a certificate of ours; asked again, the step goes on without one.
                if (askedForCertificate_) return Failed("the peer insists on a client certificate, and there is none");
                // The input is kept for the second try, and the flag keeps a repeated demand from
                // looping for ever.
                askedForCertificate_ = true;
                continue;
            default: {
                // An alert for the peer, if the step made one and the socket takes it now.
                asio::error_code ignored;
                if (outStart_ < out_.size()) {
                    socket_.write_some(asio::buffer(out_.data() + outStart_, out_.size() - outStart_), ignored);
                }
                // What the socket did not take is dropped, since the stream has failed.
                out_.clear();
                outStart_ = 0;
                return Failed(SecurityStatusText(status));
            }
        }
    }
}

// Takes the record sizes Write needs, insists on TLS 1.2 or newer, and builds the text for
// Describe. established_ is set last, so Read and Write stay shut until every check has passed.
IoResult SchannelStream::Finish() {
    SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (status != SEC_E_OK) return Failed("cannot read the TLS record sizes: " + SecurityStatusText(status));
    // With a maximum of 0 Write would make records that carry nothing and never get on.
    if (sizes_.cbMaximumMessage == 0) return Failed("the TLS session takes no data");
    SecPkgContext_ConnectionInfo connection{};
    status = QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection);
    if (status != SEC_E_OK) return Failed("cannot read the TLS version: " + SecurityStatusText(status));
    const DWORD protocol = connection.dwProtocol;
    std::string version;
    // The protocol is a bit mask with separate bits for the client and the server side, so both
    // are tested.
    if (protocol & (SP_PROT_TLS1_3_CLIENT | SP_PROT_TLS1_3_SERVER)) {
        version = "TLSv1.3";
        // Read needs this to tell an ordinary TLS 1.3 message from a renegotiation.
        tls13_ = true;
    } else if (protocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER)) {
        version = "TLSv1.2";
    } else {
        // Credentials ask for 1.2 or newer, but not every SChannel (Wine's) heeds what they ask.
        const char* older = (protocol & SP_PROT_TLS1_1) ? "TLSv1.1" : (protocol & SP_PROT_TLS1_0) ? "TLSv1.0" : "SSL";
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(protocol));
        return Failed(std::string("the peer settled on ") + older + " (protocol " + hex +
                      "); TLS 1.2 or newer is required");
    }
    std::string cipher;
    SecPkgContext_CipherInfo info{};
    info.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    // A failed query is no reason to refuse the session: the name only serves the description, and
    // numbers stand in for it below.
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_CIPHER_INFO, &info) == SEC_E_OK) {
        cipher = Utf8(info.szCipherSuite);
        // Wine names some suites only in part ("..._AES_256_GCM_<unknown>"): the cipher then.
        if (cipher.empty() || cipher.find('<') != std::string::npos) {
            // A cipher named AES with a length of 256 becomes "AES-256".
            cipher = Utf8(info.szCipher) + "-" + std::to_string(info.dwCipherLen);
        }
    }
    if (cipher.empty())
        cipher = "cipher " + std::to_string(connection.aiCipher) + "/" + std::to_string(connection.dwCipherStrength);
    // Returns why the session is not acceptable, or an empty string to let it through.
    std::string refused = Established();
    if (!refused.empty()) return Failed(std::move(refused));
    description_ = version + " " + cipher;
    established_ = true;
    return IoResult::Done(0);
}

// To be repeated while it returns a want; once established, further calls succeed without doing
// anything.
IoResult SchannelStream::Handshake() {
    if (!Usable()) return Unusable();
    if (established_) return IoResult::Done(0);
    const IoResult r = Drive();
    if (!r.Ok()) return r;
    return Finish();
}

// Decrypts the records already received while the buffer has room, so that a read gives as
// much as a read of plain TCP would; the socket is read only when nothing is there.
IoResult SchannelStream::Read(char* buffer, size_t size) {
    if (!Usable()) return Unusable();
    // Goes past Failed() on purpose of state: a call made too early is refused but leaves no
    // failure in the stream.
    if (!established_) return IoResult::Failed("TLS data before the handshake");
    if (size == 0) return IoResult::Done(0);
    // Bytes already copied for the caller. Once there are some, a wait or a failure is put off to
    // the next call, or they would be lost.
    size_t taken = 0;
    for (;;) {
        // What an earlier record left over goes out before anything new is decrypted, which keeps
        // the bytes in order.
        if (plainStart_ < plain_.size()) {
            const size_t n = std::min(size - taken, plain_.size() - plainStart_);
            std::memcpy(buffer + taken, plain_.data() + plainStart_, n);
            taken += n;
            plainStart_ += n;
            if (plainStart_ == plain_.size()) {
                plain_.clear();
                plainStart_ = 0;
            }
            if (taken == size) return IoResult::Done(taken);
        }
        // The peer's close is told only when no data is left to hand over with it.
        if (peerClosed_) return taken > 0 ? IoResult::Done(taken) : IoResult{IoResult::Status::kClosed, 0, {}};
        if (renegotiating_) {
            if (taken > 0) return IoResult::Done(taken);
            const IoResult r = Drive();
            if (!r.Ok()) return r;
            // Reached only when Drive is through; while it wants the socket the flag stays set,
            // and the next Read resumes here.
            renegotiating_ = false;
        }
        // needInput_ says that these bytes are known to be an incomplete record, so they are not
        // tried again until Receive adds some.
        if (inEnd_ > inStart_ && !needInput_) {
            // DecryptMessage takes the input in the first buffer and relabels all four on return,
            // so the results are looked up by type below and not by position.
            SecBuffer buffers[4] = {
                {static_cast<ULONG>(inEnd_ - inStart_), SECBUFFER_DATA, in_.data() + inStart_},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = DecryptMessage(&context_, &description, 0, nullptr);
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                needInput_ = true;
            } else if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE || status == SEC_I_CONTEXT_EXPIRED) {
                // The data is decrypted in place; what follows the record is left at the end.
                const SecBuffer* data = nullptr;
                size_t extra = 0;
                for (const SecBuffer& b : buffers) {
                    if (b.BufferType == SECBUFFER_DATA) data = &b;
                    if (b.BufferType == SECBUFFER_EXTRA) extra = b.cbBuffer;
                }
                if (data != nullptr && data->cbBuffer > 0) {
                    // The plain bytes lie inside in_, which a later Receive may move or overwrite,
                    // so all of them are copied out now.
                    const char* bytes = static_cast<const char*>(data->pvBuffer);
                    const size_t n = std::min<size_t>(size - taken, data->cbBuffer);
                    std::memcpy(buffer + taken, bytes, n);
                    taken += n;
                    // plain_ is empty here, so nothing is overwritten. A record of 1000 bytes read
                    // into room for 400 leaves 600; if the caller's buffer was already full, n is
                    // 0 and the whole record waits.
                    plain_.assign(bytes + n, bytes + data->cbBuffer);
                    plainStart_ = 0;
                }
                inStart_ = inEnd_ - std::min(extra, inEnd_ - inStart_);
                // The peer sent its close_notify; the loop still hands out what was decrypted
                // before it.
                if (status == SEC_I_CONTEXT_EXPIRED) peerClosed_ = true;
                if (status == SEC_I_RENEGOTIATE) {
                    // TLS 1.3 sends tickets and key updates this way; a renegotiation of an
                    // older session could change who the peer is, and is refused.
                    if (!tls13_) {
                        Fail("the peer asked for a TLS renegotiation, which is not supported");
                        return taken > 0 ? IoResult::Done(taken) : Unusable();
                    }
                    renegotiating_ = true;
                    // Makes Drive take negotiation steps again, while established_ stays set.
                    negotiated_ = false;
                    // Bytes already received go to the negotiation first; the socket is read only
                    // if there are none.
                    needInput_ = inEnd_ == inStart_;
                }
                continue;  // more records, or an empty one, or one that was not data
            } else {
                // What was decrypted before goes out first; the next call says why it stopped.
                Fail(SecurityStatusText(status));
                return taken > 0 ? IoResult::Done(taken) : Unusable();
            }
        }
        // The socket is left alone once there is something to return, since a want from it would
        // hide those bytes.
        if (taken > 0) return IoResult::Done(taken);
        const IoResult got = Receive();
        if (!got.Ok()) return got;
    }
}

// One call encrypts at most one record, so fewer bytes than given may be taken and the caller goes
// on with the rest. After kWantWrite it must repeat the call with the same data, which by then is
// already encrypted in out_.
IoResult SchannelStream::Write(const char* data, size_t size) {
    if (!Usable()) return Unusable();
    if (!established_) return IoResult::Failed("TLS data before the handshake");
    if (size == 0) return IoResult::Done(0);
    if (outStart_ < out_.size()) {
        const IoResult sent = SendOut();
        if (!sent.Ok()) return sent;
    }
    // The record of the call before is out now (a read may have sent it with bytes of its own).
    if (owed_ > 0) return IoResult::Done(std::min(std::exchange(owed_, 0), size));
    // With a maximum of 16384, a caller with 40000 bytes needs three calls: 16384, 16384 and 7232.
    const size_t n = std::min<size_t>(size, sizes_.cbMaximumMessage);
    // Header, data and trailer share one block, because the encryption works in place and the
    // caller's bytes must not change.
    out_.resize(sizes_.cbHeader + n + sizes_.cbTrailer);
    std::memcpy(out_.data() + sizes_.cbHeader, data, n);
    SecBuffer buffers[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, out_.data()},
        {static_cast<ULONG>(n), SECBUFFER_DATA, out_.data() + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, out_.data() + sizes_.cbHeader + n},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&context_, 0, &description, 0);
    if (status != SEC_E_OK) {
        // Otherwise a later SendOut would send the half-made record.
        out_.clear();
        return Failed(SecurityStatusText(status));
    }
    // The trailer may be shorter than its room; the three parts lie back to back.
    out_.resize(size_t{buffers[0].cbBuffer} + buffers[1].cbBuffer + buffers[2].cbBuffer);
    outStart_ = 0;
    const IoResult sent = SendOut();
    if (sent.Ok()) return IoResult::Done(n);
    // The caller has not been told that these bytes were taken. The next Write sends the remainder
    // and returns this count without encrypting them a second time.
    if (sent.status == IoResult::Status::kWantWrite) owed_ = n;
    return sent;
}

// A caller that waits for the socket to become readable asks this first, as bytes already in
// memory would not wake it. True is no promise of data: a partial record that has not been tried
// yet counts too.
bool SchannelStream::Buffered() const {
    return Usable() && established_ && (plainStart_ < plain_.size() || (inEnd_ > inStart_ && !needInput_));
}

void SchannelStream::Close() {
    if (closed_) return;
    // Set before anything else, so the destructor's call after an explicit Close does nothing.
    closed_ = true;
    // One close_notify, sent if the socket takes it now; the peer's is not waited for.
    if (established_ && failure_.empty() && !peerGone_ && outStart_ == out_.size()) {
        // The token only tells SChannel to shut down; the Negotiate call without input then makes
        // the alert itself. It is sent only with out_ fully gone, because an alert inside a
        // half-sent record would corrupt the stream.
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc controls{SECBUFFER_VERSION, 1, &control};
        if (ApplyControlToken(&context_, &controls) == SEC_E_OK) {
            std::vector<char> alert;
            size_t unused = 0;
            Negotiate(nullptr, 0, alert, unused);
            asio::error_code ignored;
            if (!alert.empty()) socket_.write_some(asio::buffer(alert), ignored);
        }
    }
    asio::error_code ignored;
    // Errors are ignored here, as the peer may have closed the connection already.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// Empty until Finish has accepted the session.
std::string SchannelStream::Describe() const { return description_; }

}  // namespace host
