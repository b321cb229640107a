// TLS for both sides of the proxy: the server role towards clients (port 995 style or
// after STLS) and the client role towards the upstream server. Built on OpenSSL where
// the build has it (tls_openssl.cpp); the Windows build uses the system's SChannel
// (tls_schannel.cpp), towards the server only; a build with neither (tls_none.cpp)
// refuses every TLS setting at start.
#pragma once

#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "host/stream.h"

namespace host {

// Whether this build can speak TLS at all (towards the server at least).
bool TlsAvailable() noexcept;
// Whether it can also serve TLS to clients; the Windows build cannot.
bool ServerTlsAvailable() noexcept;

// What TLS streams are made from: one per configuration, shared by the connections
// made while it is in force, and kept alive by the streams made from it.
class TlsContext {
public:
    virtual ~TlsContext() = default;
    // A stream over `socket` (connected; made non-blocking) whose handshake is still to
    // be driven with Handshake(). `peerName` is, in the client role, the name sent as
    // SNI and checked against the server's certificate; unused in the server role.
    virtual std::unique_ptr<Stream> Wrap(asio::ip::tcp::socket socket, const std::string& peerName) = 0;
};

struct TlsServerSettings {
    std::string certFile;  // PEM chain, the server's own certificate first
    std::string keyFile;   // PEM private key; refused when group or others may read it
};

struct TlsClientSettings {
    std::string caFile;  // empty: the system's CA store
    bool verify = true;  // false only with --upstream-insecure
};

// Null with `error` saying why (unreadable file, key not matching the certificate, a
// key file readable by others, no TLS in this build).
std::shared_ptr<TlsContext> MakeTlsServerContext(const TlsServerSettings& settings, std::string& error);
std::shared_ptr<TlsContext> MakeTlsClientContext(const TlsClientSettings& settings, std::string& error);

struct Config;
// For SIGHUP: the server context for the new configuration's certificate and key (null
// when it names none), or `current` when they do not load, with a tls-reload-failed line
// saying why, so that new connections keep the old certificate.
std::shared_ptr<TlsContext> ReloadServerTls(const Config& next, std::shared_ptr<TlsContext> current);

}  // namespace host
