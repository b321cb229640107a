// TLS through SChannel, the system's own TLS on Windows: the record layer and the
// handshake loop of a stream, driven without blocking, over a security context. A role
// is a subclass that supplies one step of the handshake (InitializeSecurityContextW for
// a client, AcceptSecurityContext for a server) and the checks made once it is done;
// tls_schannel.cpp holds the client role, towards the upstream server.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <sspi.h>

#include <memory>
#include <string>
#include <vector>

#include "host/stream.h"

namespace host {

// What the system says of a SECURITY_STATUS, HRESULT or Win32 error code, with the code in
// hex: "The certificate is not for the server's name (0x800B010F)". Wine's message tables
// lack most of the TLS codes, so the common ones have a text of our own.
std::string SecurityStatusText(long code);

// Credentials acquired once per configuration and shared by its streams.
using SharedCredentials = std::shared_ptr<CredHandle>;

// A role's destructor calls Close() itself: the close_notify is made by its step.
class SchannelStream : public Stream {
public:
    SchannelStream(SharedCredentials credentials, asio::ip::tcp::socket socket);
    ~SchannelStream() override;
    SchannelStream(const SchannelStream&) = delete;
    SchannelStream& operator=(const SchannelStream&) = delete;

    IoResult Read(char* buffer, size_t size) override;
    // A record whose bytes the socket did not take whole is kept; after kWantWrite the
    // next call must begin with the same bytes, and is answered with the count sealed.
    IoResult Write(const char* data, size_t size) override;
    bool Buffered() const override;
    IoResult Handshake() override;
    void Close() override;
    asio::ip::tcp::socket& Socket() override { return socket_; }
    // The security context holds the connection's state; the socket cannot be handed on.
    asio::ip::tcp::socket Release() override { return asio::ip::tcp::socket(socket_.get_executor()); }
    std::string Describe() const override;

protected:
    // One step of the role's handshake: `input` holds what the peer sent since (empty at the
    // start), what is to be sent goes to the end of `output`, and `unused` says how many
    // bytes at the end of `input` belong to the next step. Creates context_ on the first call.
    virtual SECURITY_STATUS Negotiate(char* input, size_t size, std::vector<char>& output, size_t& unused) = 0;
    // Once the handshake is done: empty, or why the peer is refused.
    virtual std::string Established() = 0;
    // Makes the stream unusable from now on, with the reason every later call gives.
    void Fail(std::string why);

    CredHandle* Credentials() const { return credentials_.get(); }
    CtxtHandle context_{};
    bool haveContext_ = false;

private:
    bool Usable() const { return !closed_ && failure_.empty(); }
    IoResult Unusable() const;
    IoResult Failed(std::string why);
    // The handshake's steps until the context is ready and its last bytes are out; also
    // what a post-handshake message (a TLS 1.3 ticket or key update) is given to.
    IoResult Drive();
    // Whatever of out_ the socket takes now: kDone once all of it is out.
    IoResult SendOut();
    // More of the peer's bytes into in_: kDone, kWantRead, kClosed or kError.
    IoResult Receive();
    // Reads the sizes and names the handshake settled, and the role's checks.
    IoResult Finish();

    SharedCredentials credentials_;
    asio::ip::tcp::socket socket_;
    std::vector<char> in_;  // the peer's bytes not decrypted yet: [inStart_, inEnd_)
    size_t inStart_ = 0;
    size_t inEnd_ = 0;
    std::vector<char> plain_;  // decrypted bytes the last Read had no room for
    size_t plainStart_ = 0;
    std::vector<char> out_;  // bytes for the socket: [outStart_, end)
    size_t outStart_ = 0;
    size_t owed_ = 0;  // the plaintext bytes sealed in out_ that the last Write did not count
    SecPkgContext_StreamSizes sizes_{};
    std::string description_ = "TLS (no handshake yet)";
    std::string failure_;
    bool needInput_ = false;    // the next step waits for more of the peer's bytes
    bool negotiated_ = false;   // the handshake's steps are done (their output may be pending)
    bool established_ = false;  // ready for data
    bool renegotiating_ = false;
    bool tls13_ = false;
    bool askedForCertificate_ = false;
    bool peerClosed_ = false;  // close_notify came
    bool peerGone_ = false;    // the socket ended
    bool closed_ = false;
};

}  // namespace host
