// What a build that cannot serve TLS clients (no TLS library, or TLS towards the server
// only) does about the client side: nothing to offer, and a reload that names a
// certificate keeps what is in force (none) with a line saying why.
#include "host/config.h"
#include "host/log.h"
#include "host/tls.h"

namespace host {

bool ServerTlsAvailable() noexcept { return false; }

std::shared_ptr<TlsContext> ReloadServerTls(const Config& next, std::shared_ptr<TlsContext> current) {
    if (next.tlsCert.empty() && next.tlsKey.empty()) return nullptr;
    std::string error;
    MakeTlsServerContext({next.tlsCert, next.tlsKey}, error);
    Log(LogLevel::Error, LogLine("tls-reload-failed").Add("reason", error).Add("kept", current != nullptr));
    return current;
}

}  // namespace host
