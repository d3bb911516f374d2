// WinHTTP requests with certificate checks against the shipped CA bundle.
#include "platform/winhttp_call_winhttp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "build_config.h"
#include "platform/wide_text_win32.h"
#include "platform/text_util.h"

namespace lumora::winhttp {
namespace {

// Reads the whole file into memory, 64 KiB at a time. Sharing is for reading only, so the open
// fails while another process has the file open for writing.
Result<std::string> read_file(const std::string& path) {
  const std::wstring wpath = to_wide(path);
  HANDLE f = ::CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    return fail("cannot open the CA bundle " + path + ": " + error_text(::GetLastError()));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(f, buf, sizeof buf, &got, nullptr)) {
      // Taken before CloseHandle, which may overwrite the thread's last error.
      const std::string why = error_text(::GetLastError());
      ::CloseHandle(f);
      return fail("cannot read the CA bundle " + path + ": " + why);
    }
    // A successful read of zero bytes is how ReadFile reports the end of the file.
    if (got == 0) break;
    data.append(buf, got);
  }
  ::CloseHandle(f);
  return data;
}

// Whether the chain engine accepted an exclusive root store (0 unknown yet).
std::atomic<int> g_exclusive_engine{0};

// inet_pton needs Winsock to be started in the process; the flag makes ip_bytes do that once, on
// its first use from whichever thread.
std::once_flag g_wsa_once;

// The 4 or 16 address bytes of an IP literal; empty when it is not one.
std::string ip_bytes(const std::string& host) {
  std::call_once(g_wsa_once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return std::string(reinterpret_cast<const char*>(&v4), 4);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return std::string(reinterpret_cast<const char*>(&v6), 16);
  }
  return {};
}

// Accepts the certificate when one of its subject alternative names fits the host. The subject's
// common name is not consulted, so a certificate without the extension fails whatever its subject
// says.
Status check_host_name(PCCERT_CONTEXT cert, const std::string& host) {
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext =
      ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  // Falls back to the older object identifier of the same extension.
  if (ext == nullptr) {
    ext = ::CertFindExtension(szOID_SUBJECT_ALT_NAME, info->cExtension, info->rgExtension);
  }
  if (ext == nullptr) return fail("the server's certificate names no host (no subject alternative name)");
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  // With CRYPT_DECODE_ALLOC_FLAG the call allocates the list itself and the LocalFree after the
  // loop releases it, so a new early return in between would leak it.
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return fail("the server's certificate names cannot be read");
  }
  const std::string ip = ip_bytes(host);
  bool match = false;
  for (DWORD i = 0; i < names->cAltEntry && !match; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    if (!ip.empty()) {
      if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == ip.size() &&
          std::memcmp(e.IPAddress.pbData, ip.data(), ip.size()) == 0) {
        match = true;
      }
    } else if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && e.pwszDNSName != nullptr) {
      match = dns_name_matches(to_utf8(e.pwszDNSName), host);
    }
  }
  ::LocalFree(names);
  if (!match) return fail("the server's certificate is not for " + host);
  return Done{};
}

// Per-request state the status callback reads and writes.
struct VerifyState {
  bool secure = false;
  std::string host;
  std::shared_ptr<CertStore> roots;
  // Set before the check runs, so the certificate is examined once even if the send is reported
  // again.
  bool checked = false;
  // Starts out as success, so it says something about the certificate only when `checked` is true.
  Status verdict = Done{};  // of the certificate check, once `checked`
  // Tells start_call that the callback has already closed the request handle.
  bool closed_by_check = false;
};

// WinHTTP hands out its own reference to the certificate context, which is why it is freed here
// after the check. The state must have its roots loaded: they are dereferenced without a test, and
// start_call loads them for each https or wss request.
Status verify_request_certificate(HINTERNET request, VerifyState& st) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || cert == nullptr) {
    return fail("the server presented no certificate");
  }
  Status verdict = verify_server_certificate(cert, st.roots->h, st.host);
  ::CertFreeCertificateContext(cert);
  return verdict;
}

// Runs on the calling thread just before WinHTTP writes the request, with
// the TLS session set up: the one moment to refuse before anything is sent.
void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* st = reinterpret_cast<VerifyState*>(context);
  if (!st->secure || st->checked) return;
  st->checked = true;
  st->verdict = verify_request_certificate(request, *st);
  if (!st->verdict) {
    // Closing the handle cancels the send in progress.
    st->closed_by_check = true;
    ::WinHttpCloseHandle(request);
  }
}

// Builds the CRLF-terminated lines WinHttpAddRequestHeaders expects. Names and values go in as
// given, without escaping. An empty list gives an empty block, which start_call does not add.
std::wstring header_block(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::wstring block;
  for (const auto& [name, value] : headers) block += to_wide(name + ": " + value + "\r\n");
  return block;
}

}  // namespace

// The usual WinHTTP failures get fixed wording; other codes fall through to the system's message,
// and a code without one becomes "error" and its number. Callers must fetch GetLastError before
// making other calls that could change it.
std::string error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection broke";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the host name could not be resolved";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the TLS handshake failed";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate authority is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate is for another host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the request was cancelled";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's reply is not valid HTTP";
    default:
      break;
  }
  // WinHTTP's messages are stored in its own DLL, so FormatMessage searches that module as well as
  // the system table. When the DLL is not loaded the handle is null and only the system table is
  // used.
  const HMODULE winhttp = ::GetModuleHandleW(L"winhttp.dll");
  wchar_t* msg = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS | (winhttp ? FORMAT_MESSAGE_FROM_HMODULE : 0u);
  const DWORD n = ::FormatMessageW(flags, winhttp, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text;
  if (n > 0 && msg != nullptr) {
    text = to_utf8(std::wstring_view(msg, n));
    // System messages end in a full stop and a line break; both are cut so that the text fits
    // inside a longer message.
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
  }
  if (msg != nullptr) ::LocalFree(msg);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

// An explicit path wins over the environment. When neither is there the result is empty, which
// start_call turns into a failure for https and wss.
std::string ca_file_or_env(const std::string& given) {
  if (!given.empty()) return given;
  const wchar_t* env = ::_wgetenv(L"SSL_CERT_FILE");
  return env != nullptr ? to_utf8(env) : std::string();
}

// Collects the PEM certificates of the file into an in-memory store. A block that does not decode
// or is not accepted is skipped rather than failing the load, so one bad entry does not disable
// the bundle; only a file that yields nothing is an error.
Result<std::shared_ptr<CertStore>> load_ca_bundle(const std::string& path) {
  const Result<std::string> read = read_file(path);
  if (!read) return read.failure();
  const std::string& pem = *read;
  auto store = std::make_shared<CertStore>(
      ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (store->h == nullptr) return fail("cannot create a certificate store");
  static constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view END = "-----END CERTIFICATE-----";
  std::size_t pos = 0;
  int added = 0;
  for (;;) {
    const std::size_t b = pem.find(BEGIN, pos);
    if (b == std::string::npos) break;
    const std::size_t e = pem.find(END, b);
    // A last block without its end line, as in a truncated file, ends the scan; the certificates
    // before it are kept.
    if (e == std::string::npos) break;
    const std::size_t begin = b + BEGIN.size();
    const std::string body = pem.substr(begin, e - begin);
    // Moved past the block before decoding, so that the `continue` paths below go on to the next
    // one instead of finding this one again.
    pos = e + END.size();
    DWORD size = 0;
    // The call without a buffer only reports the decoded size; the next one writes the bytes.
    if (!::CryptStringToBinaryA(body.c_str(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64, nullptr,
                                &size, nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (!::CryptStringToBinaryA(body.c_str(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64,
                                reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
      continue;
    }
    // With CERT_STORE_ADD_USE_EXISTING a duplicate succeeds without being stored twice, so `added`
    // counts accepted blocks, not distinct certificates.
    if (::CertAddEncodedCertificateToStore(store->h, X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE*>(der.data()), size,
                                           CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      ++added;
    }
  }
  if (added == 0) return fail("the CA bundle " + path + " holds no certificate");
  return store;
}

bool dns_name_matches(const std::string& pattern_in, const std::string& host_in) {
  std::string pattern = ascii_lower(pattern_in);
  std::string host = ascii_lower(host_in);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
  if (pattern.empty() || host.empty()) return false;
  if (pattern.rfind("*.", 0) != 0) return pattern == host;
  // "*.example.edu": exactly one whole label in front of a name that itself
  // has at least two labels.
  const std::string suffix = pattern.substr(1);  // ".example.edu"
  // The search starts after the suffix's own leading dot: "*.edu" leaves ".edu" with no further
  // dot and is refused, as it would cover a whole top-level domain.
  if (suffix.find('.', 1) == std::string::npos) return false;
  if (pattern.find('*', 1) != std::string::npos) return false;
  // Demands at least one character for the label, and keeps the size subtraction on the next line
  // from wrapping around.
  if (host.size() <= suffix.size()) return false;
  if (host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const std::string label = host.substr(0, host.size() - suffix.size());
  return label.find('.') == std::string::npos;
}

// Reports the engine chosen by the latest verify_server_certificate call in the process: 0 before
// the first one, 1 for the exclusive engine, -1 for the fallback.
const char* chain_engine_kind() {
  if (g_exclusive_engine == 0) return "not used yet";
  return g_exclusive_engine > 0 ? "exclusive-root" : "bundle-root-check";
}

// Builds the chain, requires its top to be in the bundle, then sorts the remaining errors into
// messages and checks the host name last. The certificate, store and host stay the caller's; what
// is opened here is released on each path.
Status verify_server_certificate(PCCERT_CONTEXT cert, HCERTSTORE roots, const std::string& host) {
  // An engine whose only roots are the bundle's certificates.
  CERT_CHAIN_ENGINE_CONFIG cfg{};
  cfg.cbSize = sizeof cfg;
  cfg.hExclusiveRoot = roots;
  HCERTCHAINENGINE engine = nullptr;
  // Failure is tolerated: the system's default engine then builds the chain, and the bundle check
  // further down is what keeps other roots out.
  const bool exclusive = ::CertCreateCertificateChainEngine(&cfg, &engine) != 0;
  g_exclusive_engine = exclusive ? 1 : -1;

  // What the server sent along, and the bundle, may supply intermediates.
  HCERTSTORE extra = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  // Without the collection the chain is still tried, only with fewer places to find intermediates.
  if (extra != nullptr) {
    if (cert->hCertStore != nullptr) ::CertAddStoreToCollection(extra, cert->hCertStore, 0, 0);
    ::CertAddStoreToCollection(extra, roots, 0, 0);
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  // Asks for a chain valid for TLS server use; a certificate issued for another purpose gets the
  // usage error that is tested below.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const BOOL built = ::CertGetCertificateChain(exclusive ? engine : nullptr, cert, nullptr, extra, &para, 0,
                                               nullptr, &chain);
  if (extra != nullptr) ::CertCloseStore(extra, 0);
  if (engine != nullptr) ::CertFreeCertificateChainEngine(engine);
  // The element count is tested too because the top is read at cElement - 1, which would wrap
  // around for an empty chain.
  if (!built || chain == nullptr || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    if (chain != nullptr) ::CertFreeCertificateChain(chain);
    return fail("the server's certificate chain cannot be built");
  }

  // The chain must end in one of the bundle's own certificates, whichever
  // engine built it: a root that only the system trusts is not enough.
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  // Elements run from the server's certificate at index 0 up to the last one reached, so the last
  // is the root when the chain is complete.
  const PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
  const PCCERT_CONTEXT in_bundle =
      ::CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr);
  const bool root_in_bundle = in_bundle != nullptr;
  if (in_bundle != nullptr) ::CertFreeCertificateContext(in_bundle);

  // Copied out because the chain is freed before the errors are examined.
  DWORD errors = chain->TrustStatus.dwErrorStatus;
  // The bundle's root is what makes it trusted; the system's view of it does not count.
  if (root_in_bundle) errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  ::CertFreeCertificateChain(chain);

  // Tested first so that an unknown issuer is named ahead of other errors such as expiry. With the
  // root in the bundle the untrusted-root bit is already cleared, leaving only the partial-chain
  // bit to fail here.
  if (!root_in_bundle || (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))) {
    return fail("the server's certificate is not signed by a CA in the program's bundle");
  }
  if (errors & (CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_CTL_IS_NOT_TIME_VALID)) {
    return fail("the server's certificate has expired or is not yet valid");
  }
  if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) {
    return fail("the server's certificate is not valid for a TLS server");
  }
  if (errors & CERT_TRUST_IS_REVOKED) return fail("the server's certificate is revoked");
  // No revocation lists are fetched: not knowing about revocation is no error.
  errors &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  // Any bit not dealt with above still refuses the certificate. A bad signature, for example, is
  // bit 0x8 and is shown as "status 0x8".
  if (errors != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(errors));
    return fail("the server's certificate chain is not valid (status 0x" + std::string(hex) + ")");
  }
  return check_host_name(cert, host);
}

// Gives the reply header's value as UTF-8, or an empty string when it is missing, so a missing
// header and an empty one look the same to the caller.
std::string reply_header(HINTERNET request, const wchar_t* name) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  // The sizing call is expected to fail with this error; another one, such as header not found,
  // means there is no value to fetch.
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  // Sizes are in bytes, and after success the terminator is no longer counted. "text" asks for 10
  // bytes at first and reports 8 the second time, giving 4 characters.
  value.resize(size / sizeof(wchar_t));
  return to_utf8(value);
}

Result<std::unique_ptr<Call>> start_call(const CallOptions& opt, const std::string& body) {
  auto call = std::make_unique<Call>();
  const Url& u = opt.url;
  VerifyState st;
  st.secure = u.scheme == "https" || u.scheme == "wss";
  st.host = u.host;
  if (st.secure) {
    const std::string ca = ca_file_or_env(opt.ca_file);
    if (ca.empty()) return fail("no CA bundle (SSL_CERT_FILE is not set)");
    Result<std::shared_ptr<CertStore>> roots = load_ca_bundle(ca);
    if (!roots) return roots.failure();
    st.roots = *roots;
  }
  int port = 0;
  for (const char ch : u.port) {
    if (ch < '0' || ch > '9' || port > 65535) {
      port = -1;
      break;
    }
    port = port * 10 + (ch - '0');
  }
  if (port <= 0 || port > 65535) {
    return fail("bad port in the address: " + u.port);
  }

  const std::wstring agent = to_wide(std::string("lumora/") + build::VERSION);
  // Loopback never goes through a proxy.
  const DWORD access =
      is_loopback_host(u.host) ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  call->session =
      Internet(::WinHttpOpen(agent.c_str(), access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!call->session) {
    return fail("WinHTTP cannot start: " + error_text(::GetLastError()));
  }
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(call->session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // systems without TLS 1.3
    ::WinHttpSetOption(call->session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  ::WinHttpSetTimeouts(call->session.h, opt.connect_timeout_ms, opt.connect_timeout_ms, opt.io_timeout_ms,
                       opt.io_timeout_ms);

  const bool v6 = u.host.find(':') != std::string::npos;
  const std::wstring host = to_wide(v6 ? "[" + u.host + "]" : u.host);
  call->connect =
      Internet(::WinHttpConnect(call->session.h, host.c_str(), static_cast<INTERNET_PORT>(port), 0));
  if (!call->connect) {
    return fail("cannot connect to " + u.host + ": " + error_text(::GetLastError()));
  }
  const std::wstring method = to_wide(opt.method);
  const std::wstring target = to_wide(u.target);
  call->request = Internet(::WinHttpOpenRequest(call->connect.h, method.c_str(), target.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                st.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!call->request) {
    return fail("cannot open the request: " + error_text(::GetLastError()));
  }
  HINTERNET req = call->request.h;
  // Set on the request too: not every WinHTTP passes the session's on.
  ::WinHttpSetTimeouts(req, opt.connect_timeout_ms, opt.connect_timeout_ms, opt.io_timeout_ms,
                       opt.io_timeout_ms);
  DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
  if (!opt.websocket) disable |= WINHTTP_DISABLE_KEEP_ALIVE;  // one connection per request
  ::WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  if (st.secure) {
    // The system's roots are not the program's: an unknown root is left to
    // the check against the bundle, and the host name to the program's own
    // check of the subject alternative names, which treats DNS names and IP
    // addresses alike everywhere (wine's own check refuses IP addresses).
    // Every other WinHTTP check stays on.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    ::WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&st);
    ::WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    ::WinHttpSetStatusCallback(req, on_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
  }
  if (opt.websocket && !::WinHttpSetOption(req, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return fail("WebSocket is not available: " + error_text(::GetLastError()));
  }
  const std::wstring headers = header_block(opt.headers);
  if (!headers.empty()) {
    ::WinHttpAddRequestHeaders(req, headers.c_str(), static_cast<DWORD>(headers.size()),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
  }

  // The request line and headers go first; the body only after the checks.
  const BOOL sent = ::WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                         static_cast<DWORD>(body.size()), 0);
  const DWORD send_error = sent ? 0 : ::GetLastError();
  if (st.closed_by_check) call->request.h = nullptr;  // already closed by the check
  if (!st.verdict) return st.verdict.failure();
  if (!sent) {
    return fail(error_text(send_error));
  }
  if (st.secure) {
    if (!st.checked) {
      // A WinHTTP that never reported the send: check now, still before the body.
      st.checked = true;
      st.verdict = verify_request_certificate(req, st);
    }
    if (!st.verdict) return st.verdict.failure();
    ::WinHttpSetStatusCallback(req, nullptr, 0, 0);
  }
  std::size_t off = 0;
  while (off < body.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(body.size() - off, 1u << 20));
    DWORD written = 0;
    if (!::WinHttpWriteData(req, body.data() + off, chunk, &written) || written == 0) {
      return fail("sending the request failed: " + error_text(::GetLastError()));
    }
    off += written;
  }
  if (!::WinHttpReceiveResponse(req, nullptr)) {
    return fail(error_text(::GetLastError()));
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail("the reply has no status: " + error_text(::GetLastError()));
  }
  call->status = static_cast<long>(status);
  return call;
}

}  // namespace lumora::winhttp
