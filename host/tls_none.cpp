// A build with no TLS library (Linux without OpenSSL): every TLS setting is refused at
// start (ValidateConfig), so these are reached only by mistake.
#include "host/config.h"
#include "host/log.h"
#include "host/tls.h"

namespace host {

bool TlsAvailable() noexcept { return false; }
bool ServerTlsAvailable() noexcept { return false; }

std::shared_ptr<TlsContext> MakeTlsServerContext(const TlsServerSettings& settings, std::string& error) {
    error = "this build has no TLS: cannot serve clients with the certificate " + settings.certFile;
    return nullptr;
}

std::shared_ptr<TlsContext> MakeTlsClientContext(const TlsClientSettings&, std::string& error) {
    error = "this build has no TLS: cannot reach the server over TLS";
    return nullptr;
}

std::shared_ptr<TlsContext> ReloadServerTls(const Config& next, std::shared_ptr<TlsContext> current) {
    if (next.tlsCert.empty() && next.tlsKey.empty()) return nullptr;
    std::string error;
    MakeTlsServerContext({next.tlsCert, next.tlsKey}, error);
    Log(LogLevel::Error, LogLine("tls-reload-failed").Add("reason", error).Add("kept", current != nullptr));
    return current;
}

}  // namespace host
