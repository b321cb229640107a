// A build with no TLS library (Linux without OpenSSL): every TLS setting is refused at
// start (ValidateConfig), so these are reached only by mistake.
#include "host/tls.h"

namespace host {

bool TlsAvailable() noexcept { return false; }

std::shared_ptr<TlsContext> MakeTlsServerContext(const TlsServerSettings& settings, std::string& error) {
    error = "this build has no TLS: cannot serve clients with the certificate " + settings.certFile;
    return nullptr;
}

std::shared_ptr<TlsContext> MakeTlsClientContext(const TlsClientSettings&, std::string& error) {
    error = "this build has no TLS: cannot reach the server over TLS";
    return nullptr;
}

}  // namespace host
