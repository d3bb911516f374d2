// One WinHTTP request with the program's own certificate checks, shared by
// the HTTPS client and the ndt7 WebSocket transport.
//
// Trust comes only from the CA bundle shipped beside the program, as on
// Linux: the bundle is loaded into an in-memory store, the server's chain is
// built by a chain engine whose only roots are that store, and the host name
// is checked against the certificate's subject alternative names. WinHTTP's
// own check against the system's roots is turned off for an unknown root
// only; the request is refused before any of its body is sent when this
// check fails.
#pragma once
#include <winsock2.h>  // before windows.h, which would pull in the old winsock.h
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/url.h"
#include "result.h"

namespace lumora::winhttp {

// Owns one HINTERNET handle.
struct Internet {
  HINTERNET h = nullptr;
  Internet() = default;
  explicit Internet(HINTERNET x) : h(x) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  Internet(Internet&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Internet& operator=(Internet&& o) noexcept {
    if (this != &o) {
      reset();
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  ~Internet() { reset(); }
  void reset() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr; }
};

// Owns one certificate store.
struct CertStore {
  HCERTSTORE h = nullptr;
  CertStore() = default;
  explicit CertStore(HCERTSTORE x) : h(x) {}
  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;
  ~CertStore() {
    if (h != nullptr) ::CertCloseStore(h, 0);
  }
};

// The bundle file to use: `given`, else the file named by SSL_CERT_FILE;
// empty when neither is set.
std::string ca_file_or_env(const std::string& given);

// Loads every certificate of a PEM bundle into a new in-memory store; fails
// on an unreadable file or one without a certificate.
Result<std::shared_ptr<CertStore>> load_ca_bundle(const std::string& path);

// Checks the server certificate `cert` (its own store holding what the
// server sent along) for `host`: a chain to a root in `roots` only, valid
// now and for server authentication, and a subject alternative name that
// matches the host (DNS name, one leading wildcard label, or IP address).
Status verify_server_certificate(PCCERT_CONTEXT cert, HCERTSTORE roots, const std::string& host);

// How the chain engine was built on this system: "exclusive-root" when the
// engine trusts only the bundle, "bundle-root-check" when the system's
// engine does not accept an exclusive root and the chain's root is instead
// required to be one of the bundle's certificates.
const char* chain_engine_kind();

// Host name matching against one certificate name pattern (no IP literals).
bool dns_name_matches(const std::string& pattern, const std::string& host);

struct CallOptions {
  std::string method = "GET";
  Url url;  // https/wss verified; http/ws plain
  std::vector<std::pair<std::string, std::string>> headers;
  std::string ca_file;             // empty: SSL_CERT_FILE
  int connect_timeout_ms = 10000;  // name lookup and connect, each
  int io_timeout_ms = 10000;       // TLS handshake, each send and each wait for data
  bool websocket = false;          // ask for the WebSocket upgrade
};

// An open request whose reply headers have arrived.
struct Call {
  Internet session, connect, request;
  long status = 0;
};

// Opens, sends `body` (only after the certificate checks passed) and
// receives the reply's status line and headers.
Result<std::unique_ptr<Call>> start_call(const CallOptions& opt, const std::string& body);

// Runs `fn` on its own thread and waits at most `seconds` for it: absent
// when it did not finish in time. The thread is then left to finish alone
// (its result is dropped). WinHTTP's own time limits do not bound every
// wait everywhere (wine's TLS handshake has none), this bounds them all.
template <class T>
std::optional<T> run_bounded(std::function<T()> fn, double seconds) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, f = std::move(fn)]() mutable {
    T value = f();
    std::lock_guard<std::mutex> lock(shared->m);
    shared->result.emplace(std::move(value));
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->m);
  shared->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return shared->result.has_value(); });
  if (!shared->result) return std::nullopt;
  return std::move(shared->result);
}

// A reply header's value; empty when absent.
std::string reply_header(HINTERNET request, const wchar_t* name);

// The reason for a WinHTTP or system error code.
std::string error_text(DWORD code);

}  // namespace lumora::winhttp
