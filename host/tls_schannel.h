// The client role of TLS over SChannel: how the upstream server's certificate is judged,
// apart from the stream so that the tests can give it certificates of their own.
#pragma once

#include "host/schannel_stream.h"

#include <wincrypt.h>

#include <memory>
#include <string>

namespace host {

struct StoreClose {
    void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using CertificateStore = std::unique_ptr<void, StoreClose>;

// A store in memory of every PEM certificate in `pem`; null with `error` when there is none
// or one does not decode.
CertificateStore ParsePemCertificates(const std::string& pem, std::string& error);

// Empty when `certificate` (the server's; its store holds what else the server sent) chains
// to a trusted root and is for `name` (a host name, or an address matched against the
// certificate's IP addresses); else why not. `roots`: when given, the only roots trusted
// (--upstream-ca); otherwise the system's.
std::string CheckServerCertificate(PCCERT_CONTEXT certificate, HCERTSTORE roots, const std::string& name);

}  // namespace host
