// TLS through SChannel (the Windows build): the client role towards the upstream server.
// The handshake is told to leave the certificate alone (manual validation); once it is
// done the certificate is judged here, against the system's roots or the --upstream-ca
// file, and for the server's name. Towards clients this build speaks no TLS: the
// configuration refuses it at start (ValidateConfig), so the server factory below is
// reached only by mistake. A server role would be a second subclass of SchannelStream
// whose step is AcceptSecurityContext, with credentials made from a certificate store.
#include "host/tls_schannel.h"

// TLS_PARAMETERS, for the credentials that can speak TLS 1.3.
#include <subauth.h>
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>

#include <asio/ip/address.hpp>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/config.h"
#include "host/log.h"
#include "host/tls.h"

namespace host {
namespace {

// Bytes that are not valid UTF-8 come out as replacement characters, since no flag asks for an
// error. The first call only counts the wide characters and the second writes them; the length is
// passed explicitly, so no terminator is counted. An "é", two bytes in UTF-8, gives one wchar_t.
// Empty text returns early because the API treats a length of zero as an error.
std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// Call this straight after the call that failed, since any later system call may overwrite the
// thread's last error. A plain Win32 code is wrapped into an HRESULT, so 5 becomes 0x80070005.
std::string LastErrorText() { return SecurityStatusText(static_cast<long>(HRESULT_FROM_WIN32(GetLastError()))); }

// Why a chain is not good, from the bits CertGetCertificateChain set.
std::string TrustText(DWORD errors) {
    // Several bits can be set at once and each known one adds its text. A status of 0x21, for
    // example, gives the expiry text and the untrusted root text joined by "; ", then "(chain
    // status 0x00000021)". Bits without an entry show only in the hex number.
    static const struct {
        DWORD bit;
        const char* text;
    } kReasons[] = {
        {CERT_TRUST_IS_NOT_TIME_VALID, "a certificate of the chain has expired or is not valid yet"},
        {CERT_TRUST_IS_REVOKED, "a certificate of the chain has been revoked"},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "a signature of the chain does not verify"},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "the certificate is not for server authentication"},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, "the chain ends at a root that is not trusted"},
        {CERT_TRUST_IS_PARTIAL_CHAIN, "no chain to a trusted CA (an issuer is missing)"},
        {CERT_TRUST_IS_CYCLIC, "the chain is cyclic"},
        {CERT_TRUST_INVALID_EXTENSION, "a certificate of the chain has an extension that is not valid"},
        {CERT_TRUST_INVALID_POLICY_CONSTRAINTS, "the chain breaks a policy constraint"},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "a certificate of the chain is used as a CA but is none"},
        {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "the chain breaks a name constraint"},
        {CERT_TRUST_IS_EXPLICIT_DISTRUST, "a certificate of the chain is explicitly distrusted"},
    };
    std::string text;
    for (const auto& reason : kReasons) {
        if (errors & reason.bit) text += (text.empty() ? "" : "; ") + std::string(reason.text);
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(errors));
    return (text.empty() ? std::string("the chain is not good") : text) + " (chain status " + hex + ")";
}

// These two deleters tie the CryptoAPI release calls to unique_ptr, so that the early returns
// below release what they hold.
struct ChainFree {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
struct CertificateFree {
    void operator()(PCCERT_CONTEXT certificate) const { CertFreeCertificateContext(certificate); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;

// Whether the certificate names `address` among its IP addresses (SChannel's name check
// compares host names only).
bool NamesAddress(PCCERT_CONTEXT certificate, const asio::ip::address& address) {
    const CERT_INFO* info = certificate->pCertInfo;
    // The extension found points into the certificate and is not freed; only the decoded names
    // below are.
    const CERT_EXTENSION* extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (extension == nullptr) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    // With the ALLOC flag the decoder allocates the whole structure in one block, which LocalFree
    // releases below. There is no return between here and that call, and a new one would leak the
    // block.
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
        return false;
    }
    // A certificate holds an IP address as raw bytes in network order, four for IPv4 and sixteen
    // for IPv6, which is also what to_bytes gives. The lengths are compared first, so memcmp never
    // reads past a shorter entry and an IPv4 entry cannot match an IPv6 address.
    std::string wanted;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        wanted.assign(bytes.begin(), bytes.end());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        wanted.assign(bytes.begin(), bytes.end());
    }
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        if (entry.dwAltNameChoice != CERT_ALT_NAME_IP_ADDRESS) continue;
        found = entry.IPAddress.cbData == wanted.size() &&
                std::memcmp(entry.IPAddress.pbData, wanted.data(), wanted.size()) == 0;
    }
    LocalFree(names);
    return found;
}

// One client connection. Negotiate produces the handshake's tokens, and Established then decides
// whether the server reached is the one wanted. Both work on the security context held by the base
// class.
class SchannelClientStream final : public SchannelStream {
public:
    SchannelClientStream(SharedCredentials credentials, asio::ip::tcp::socket socket, std::string name,
                         std::shared_ptr<void> roots, bool verify)
        : SchannelStream(std::move(credentials), std::move(socket)),
          name_(std::move(name)),
          roots_(std::move(roots)),
          verify_(verify) {
        // Parsing serves as the test here: an error means that the name is a host name. For an
        // address target_ stays empty and Negotiate passes no target name.
        asio::error_code notAnAddress;
        asio::ip::make_address(name_, notAnAddress);
        // SNI carries host names only, never an address.
        if (!name_.empty() && notAnAddress) target_ = Wide(name_);
        // Without a name the check could only show that some trusted CA issued the certificate,
        // not for whom. An empty name is therefore accepted only with verification off.
        if (verify_ && name_.empty()) Fail("no name to check the server's certificate against");
    }
    // Closing happens here and not only in the base, because during this body the members still
    // exist and virtual calls still reach this class.
    ~SchannelClientStream() override { Close(); }

protected:
    // One step of the handshake: takes the bytes received so far, appends what must be sent to
    // output, and sets unused to the number of bytes at the end of input that SChannel did not
    // consume. With 500 bytes in and 120 belonging to what follows, unused is 120 and the last 120
    // bytes must be kept. The first step has no context yet and ignores input.
    SECURITY_STATUS Negotiate(char* input, size_t size, std::vector<char>& output, size_t& unused) override {
        // The second, empty buffer is needed: SChannel turns it into SECBUFFER_EXTRA to report
        // left-over bytes.
        SecBuffer in[2] = {{static_cast<ULONG>(size), SECBUFFER_TOKEN, input}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDescription{SECBUFFER_VERSION, 2, in};
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc outDescription{SECBUFFER_VERSION, 2, out};
        // ALLOCATE_MEMORY is why the output buffers start as null and are freed with
        // FreeContextBuffer. EXTENDED_ERROR asks for an alert to send when the handshake fails.
        // MANUAL_CRED_VALIDATION leaves the certificate to Established.
        const ULONG wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                             ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                             ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;
        ULONG granted = 0;
        wchar_t* target = target_.empty() ? nullptr : target_.data();
        const SECURITY_STATUS status =
            InitializeSecurityContextW(Credentials(), haveContext_ ? &context_ : nullptr, target, wanted, 0, 0,
                                       haveContext_ && size > 0 ? &inDescription : nullptr, 0,
                                       haveContext_ ? nullptr : &context_, &outDescription, &granted, nullptr);
        // The handle is valid only once the first call has succeeded. From then on it must be
        // passed in as the existing context, or the next call would start a new handshake.
        if (!haveContext_ && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) haveContext_ = true;
        // This runs whatever the status is, so that an alert made by a failed step still reaches
        // output. Each buffer is freed even when its type is not one that is copied.
        for (SecBuffer& b : out) {
            if (b.pvBuffer == nullptr) continue;
            const char* bytes = static_cast<const char*>(b.pvBuffer);
            if (b.BufferType == SECBUFFER_TOKEN || b.BufferType == SECBUFFER_ALERT) {
                output.insert(output.end(), bytes, bytes + b.cbBuffer);
            }
            FreeContextBuffer(b.pvBuffer);
        }
        unused = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
        return status;
    }

    // An empty result accepts the server and any other text is the reason for refusal. With
    // verification off the certificate is not even fetched.
    std::string Established() override {
        if (!verify_) return {};
        PCCERT_CONTEXT presented = nullptr;
        const SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &presented);
        if (status != SEC_E_OK || presented == nullptr) {
            return "the server presented no certificate: " + SecurityStatusText(status);
        }
        // The query hands over a reference that the caller must free, so it is owned from here on.
        // The context also carries the store with the other certificates the server sent, which
        // the chain building uses.
        const Certificate certificate(presented);
        const std::string refused =
            CheckServerCertificate(certificate.get(), static_cast<HCERTSTORE>(roots_.get()), name_);
        return refused.empty() ? refused : "certificate verify failed: " + refused;
    }

private:
    const std::string name_;
    // The wide form for SNI, empty when the peer is an address or unnamed. The check of the
    // certificate uses name_ instead, which keeps the address.
    std::wstring target_;
    const std::shared_ptr<void> roots_;  // the --upstream-ca store, or null
    const bool verify_;
};

// Holds what the connections have in common. Each stream takes its own share of the credentials
// and the roots, so it may outlive this context.
class SchannelClientContext final : public TlsContext {
public:
    SchannelClientContext(SharedCredentials credentials, std::shared_ptr<void> roots, bool verify)
        : credentials_(std::move(credentials)), roots_(std::move(roots)), verify_(verify) {}

    std::unique_ptr<Stream> Wrap(asio::ip::tcp::socket socket, const std::string& peerName) override {
        return std::make_unique<SchannelClientStream>(credentials_, std::move(socket), peerName, roots_, verify_);
    }

private:
    const SharedCredentials credentials_;
    const std::shared_ptr<void> roots_;
    const bool verify_;
};

// Outbound credentials for TLS 1.2 and newer, the server's certificate left to us. The
// newer form first (the one that can speak TLS 1.3), the older where it is not known.
SharedCredentials AcquireClientCredentials(std::string& error) {
    auto handle = std::make_unique<CredHandle>();
    // NO_DEFAULT_CREDS keeps SChannel from picking a client certificate out of the user's store by
    // itself.
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TLS_PARAMETERS parameters{};
    // This form lists what is switched off, while the older one below lists what is switched on. A
    // change of the lowest version must be made in both.
    parameters.grbitDisabledProtocols =
        SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS current{};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.dwFlags = flags;
    current.cTlsParameters = 1;
    current.pTlsParameters = &parameters;
    SEC_WCHAR* package = const_cast<SEC_WCHAR*>(UNISP_NAME_W);
    SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &current,
                                                       nullptr, nullptr, handle.get(), nullptr);
    // Any failure leads to the older form, not just an unknown structure version. If both fail,
    // the error reported is that of the second attempt.
    if (status != SEC_E_OK) {
        SCHANNEL_CRED older{};
        older.dwVersion = SCHANNEL_CRED_VERSION;
        older.dwFlags = flags;
        older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
        status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr, nullptr,
                                           handle.get(), nullptr);
    }
    if (status != SEC_E_OK) {
        error = "cannot acquire TLS credentials: " + SecurityStatusText(status);
        return nullptr;
    }
    // Only an acquired handle gets the deleter that calls FreeCredentialsHandle. On the failure
    // path above, unique_ptr frees just the memory, as there is no credential to release.
    return SharedCredentials(handle.release(), [](CredHandle* h) {
        FreeCredentialsHandle(h);
        delete h;
    });
}

}  // namespace

// Reads each certificate block into a store in memory. Text outside the blocks is skipped and
// duplicates are kept, but one bad block rejects the whole input, so a CA is not dropped silently.
CertificateStore ParsePemCertificates(const std::string& pem, std::string& error) {
    CertificateStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (store == nullptr) {
        error = "cannot make a certificate store: " + LastErrorText();
        return nullptr;
    }
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    int count = 0;
    for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
        const size_t end = pem.find(kEnd, at);
        if (end == std::string::npos) {
            error = "certificate " + std::to_string(count + 1) + " has no END line";
            return nullptr;
        }
        const char* text = pem.data() + at;
        // The length covers both marker lines, which the BASE64HEADER format expects. With BEGIN
        // at 0 and the 25 characters of END at 1000, it is 1025, and the search goes on from 1025
        // as well.
        const DWORD length = static_cast<DWORD>(end + kEnd.size() - at);
        DWORD size = 0;
        std::vector<BYTE> der;
        // Asks only for the decoded size. If this fails, der stays empty and the condition below
        // reports the block; otherwise the second call decodes and sets size to the bytes written.
        if (CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
            der.resize(size);
        }
        if (der.empty() ||
            !CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) ||
            !CertAddEncodedCertificateToStore(static_cast<HCERTSTORE>(store.get()), X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_ALWAYS, nullptr)) {
            error = "certificate " + std::to_string(count + 1) + " does not decode: " + LastErrorText();
            return nullptr;
        }
        ++count;
        at = end + kEnd.size();
    }
    // An empty store would not mean "use the system's roots": it would be a list of trusted CAs
    // with nothing in it, and every server would be refused.
    if (count == 0) {
        error = "no PEM certificate (-----BEGIN CERTIFICATE-----) in it";
        return nullptr;
    }
    return store;
}

// Returns an empty string for a good certificate, else the reason. The chain is judged first, then
// the name. The name must not be empty: it would be neither a host name for the policy check nor
// an address for NamesAddress, so no name would be compared. The constructor of
// SchannelClientStream catches that case.
std::string CheckServerCertificate(PCCERT_CONTEXT certificate, HCERTSTORE roots, const std::string& name) {
    // What the server sent besides its own certificate, and the given roots, to build the chain from.
    CertificateStore pool(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (pool == nullptr) return "cannot make a certificate store: " + LastErrorText();
    HCERTSTORE poolHandle = static_cast<HCERTSTORE>(pool.get());
    if (certificate->hCertStore != nullptr) CertAddStoreToCollection(poolHandle, certificate->hCertStore, 0, 0);
    // The higher priority makes the given roots searched before the certificates sent by the
    // server.
    if (roots != nullptr) CertAddStoreToCollection(poolHandle, roots, 0, 1);

    LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    // Success means only that a chain was built, not that it is good; the verdict is in
    // TrustStatus. The null time stands for the current time.
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, poolHandle, &parameters, 0, nullptr, &built)) {
        return "cannot build the certificate chain: " + LastErrorText();
    }
    const Chain chain(built);
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    if (roots != nullptr) {
        // The given CAs are the only roots trusted, as with a CA file on Linux; the system
        // does not trust them itself, so the chain's root is looked up among them.
        if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return "the certificate chain is empty";
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        // Elements run from the server's certificate up to the root, so in a chain of three the
        // root is at index 2. The lookup is for exactly this certificate, not just one with the
        // same subject.
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        const Certificate given(
            CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr));
        // A root that the system trusts but the file lacks is refused here even with a status of
        // 0. A partial chain is refused even if its last certificate is in the file, so an
        // intermediate alone does not serve as a root.
        if (given == nullptr || (errors & CERT_TRUST_IS_PARTIAL_CHAIN)) {
            const DWORD rest = errors & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
            return "the certificate is not issued by a CA of the --upstream-ca file" +
                   (rest != 0 ? " (" + TrustText(rest) + ")" : std::string());
        }
        // The root was found in the file, which settles the one complaint this bit makes. A status
        // of 0x20 becomes 0 and passes, while 0x21 keeps 0x01 and is refused as expired or not yet
        // valid.
        errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    }
    // Checked here: Wine's policy check passes a chain that lacks its issuer.
    if (errors != 0) return TrustText(errors);

    asio::error_code notAnAddress;
    const asio::ip::address address = asio::ip::make_address(name, notAnAddress);
    // Must live until the policy call, since ssl points into it. For an address it stays empty and
    // the policy gets a null name, which leaves out its host name comparison; NamesAddress does
    // that part afterwards.
    std::wstring wideName = notAnAddress ? Wide(name) : std::wstring();
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = wideName.empty() ? nullptr : wideName.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    // The policy would otherwise reject a root unknown to the system, although the lookup above
    // has already accepted it.
    policy.dwFlags = roots != nullptr ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    // As with the chain, the return value tells only that the check could run. Its outcome is in
    // verdict.dwError.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict)) {
        return "cannot check the certificate chain: " + LastErrorText();
    }
    if (verdict.dwError != 0) {
        const std::string why = SecurityStatusText(static_cast<long>(verdict.dwError));
        return verdict.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH) ? "not for '" + name + "': " + why : why;
    }
    if (!notAnAddress && !NamesAddress(certificate, address)) {
        return "not for '" + name + "': the certificate does not name this address";
    }
    return {};
}

bool TlsAvailable() noexcept { return true; }

// Always returns null with the error set, so a caller must test the result.
std::shared_ptr<TlsContext> MakeTlsServerContext(const TlsServerSettings& settings, std::string& error) {
    error =
        "this build speaks TLS only towards the server: cannot serve clients with the certificate " + settings.certFile;
    return nullptr;
}

// Null roots stand for the system's own. With verification off the CA file is not opened at all,
// so a wrong path goes unnoticed. On failure the result is null and error holds the reason.
std::shared_ptr<TlsContext> MakeTlsClientContext(const TlsClientSettings& settings, std::string& error) {
    std::shared_ptr<void> roots;
    if (settings.verify && !settings.caFile.empty()) {
        std::ifstream file(settings.caFile, std::ios::binary);
        std::ostringstream text;
        // An empty file sets the fail bit on text, not on file, so it passes the test below and
        // gets the clearer "no PEM certificate" message from ParsePemCertificates.
        if (file) text << file.rdbuf();
        if (!file) {
            error = "upstream CA file " + settings.caFile + ": cannot be read";
            return nullptr;
        }
        std::string why;
        CertificateStore store = ParsePemCertificates(text.str(), why);
        if (store == nullptr) {
            error = "upstream CA file " + settings.caFile + ": " + why;
            return nullptr;
        }
        // Ownership moves from the unique store to a shared one, so the store closes when the last
        // context or stream using it is gone.
        roots = std::shared_ptr<void>(store.release(), StoreClose());
    }
    SharedCredentials credentials = AcquireClientCredentials(error);
    if (credentials == nullptr) return nullptr;
    return std::make_shared<SchannelClientContext>(std::move(credentials), std::move(roots), settings.verify);
}

}  // namespace host
