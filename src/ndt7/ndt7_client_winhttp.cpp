// The ndt7 WebSocket transport on WinHTTP. One test is one WebSocket; a
// watchdog thread ends it at the test's time limit, and a reader thread
// takes the server's Measurement messages while the upload sends.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "ndt7/ndt7_client.h"
#include "platform/winhttp_call_winhttp.h"

namespace lumora {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_TEXT_MESSAGE = 1 << 16;  // Measurement messages are small
constexpr DWORD READ_CHUNK = 256 * 1024;

int to_ms(double s) { return static_cast<int>(s * 1000 > 3.6e6 ? 3.6e6 : s * 1000); }

// One TCP connect to the server, timed: a round trip plus the set-up cost,
// the latency figure of a server that sends no TCP figures.
double tcp_connect_ms(const ndt7::Url& u, double timeout_s) {
  static std::once_flag wsa;
  std::call_once(wsa, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res) != 0 || res == nullptr) return 0;
  double ms = 0;
  const SOCKET s = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (s != INVALID_SOCKET) {
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    const auto t0 = Clock::now();
    ::connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen));
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{static_cast<long>(timeout_s), 0};
    if (::select(0, nullptr, &writable, &failed, &tv) == 1 && FD_ISSET(s, &writable)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    ::closesocket(s);
  }
  ::freeaddrinfo(res);
  return ms;
}

// The WebSocket handle, closed once, by the test or by the watchdog.
struct Socket {
  std::mutex m;
  HINTERNET h = nullptr;
  std::atomic<bool> deadline_hit{false};
  void close() {
    std::lock_guard<std::mutex> lock(m);
    if (h != nullptr) ::WinHttpCloseHandle(h);
    h = nullptr;
  }
};

struct Watchdog {
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = nullptr;
  Socket* sock = nullptr;
  DWORD limit_ms = 0;
  static DWORD WINAPI run(LPVOID arg) {
    auto* w = static_cast<Watchdog*>(arg);
    if (::WaitForSingleObject(w->done, w->limit_ms) == WAIT_TIMEOUT) {
      w->sock->deadline_hit = true;
      w->sock->close();  // cancels the receive or send in progress
    }
    return 0;
  }
  void start(Socket* s, double limit_s) {
    sock = s;
    limit_ms = static_cast<DWORD>(to_ms(limit_s));
    thread = ::CreateThread(nullptr, 0, run, this, 0, nullptr);
  }
  void stop() {
    ::SetEvent(done);
    if (thread != nullptr) {
      ::WaitForSingleObject(thread, INFINITE);
      ::CloseHandle(thread);
    }
    ::CloseHandle(done);
  }
};

// What the receiving side of a test collects.
struct Receiver {
  HINTERNET ws = nullptr;
  bool download = false;
  Socket* sock = nullptr;
  std::uint64_t bytes = 0;
  Clock::time_point last_data{};
  std::optional<std::int64_t> min_rtt_us;
  std::optional<ndt7::Measurement> last_server;
  std::vector<RttSample> server_rtt;
  Status error = Done{};  // what ended the test early, if anything did
  bool closed_by_server = false;

  void on_measurement(const std::string& text) {
    const std::optional<ndt7::Measurement> m = ndt7::parse_measurement(text);
    if (!m || m->origin == "client") return;
    if (download && m->min_rtt_us && *m->min_rtt_us > 0) {
      if (!min_rtt_us || *m->min_rtt_us < *min_rtt_us) min_rtt_us = m->min_rtt_us;
    }
    // WinHTTP gives no socket to ask: both directions' round trips are the
    // server's view.
    if (const std::optional<RttSample> s = ndt7::rtt_sample(*m)) server_rtt.push_back(*s);
    last_server = m;
  }

  void run() {
    std::vector<char> buf(READ_CHUNK);
    std::string text;
    for (;;) {
      DWORD got = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      const DWORD rc = ::WinHttpWebSocketReceive(ws, buf.data(), READ_CHUNK, &got, &type);
      if (rc != NO_ERROR) {
        // A time-out or a broken connection keeps what was measured so far.
        if (!sock->deadline_hit) {
          error = fail(rc == ERROR_WINHTTP_TIMEOUT ? "the server stopped answering"
                                                   : "the connection broke: " + winhttp::error_text(rc));
        }
        return;
      }
      switch (type) {
        case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE:
          closed_by_server = true;
          return;
        case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
        case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
          // Binary data in an upload is against the protocol; it is not counted.
          if (download) {
            bytes += got;
            last_data = Clock::now();
          }
          break;
        case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
        case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
          if (text.size() + got > MAX_TEXT_MESSAGE) {
            error = fail("the server sent an oversized text message");
            sock->close();
            return;
          }
          text.append(buf.data(), got);
          if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
            on_measurement(text);
            text.clear();
          }
          break;
      }
    }
  }

  static DWORD WINAPI thread_main(LPVOID arg) {
    static_cast<Receiver*>(arg)->run();
    return 0;
  }
};

// A failure here is one before the WebSocket was set up: a refusal.
Result<Ndt7Test> run_test(const Ndt7ClientOptions& opt, const std::string& url, bool download) {
  const std::optional<ndt7::Url> u = ndt7::parse_url(url);
  if (!u || (u->scheme != "ws" && u->scheme != "wss")) return fail("not a WebSocket address");
  Ndt7Transfer out;
  out.connect_ms = tcp_connect_ms(*u, opt.connect_timeout_s);

  winhttp::CallOptions call_opt;
  call_opt.url = *u;
  call_opt.ca_file = opt.ca_file;
  call_opt.websocket = true;
  call_opt.connect_timeout_ms = to_ms(opt.connect_timeout_s);
  call_opt.io_timeout_ms = to_ms(opt.handshake_timeout_s);
  call_opt.headers = {{"Sec-WebSocket-Protocol", ndt7::SUBPROTOCOL}};
  // Connect, TLS and WebSocket handshakes, each within its own limit.
  using Started = Result<std::unique_ptr<winhttp::Call>>;
  std::optional<Started> started =
      winhttp::run_bounded<Started>([call_opt] { return winhttp::start_call(call_opt, ""); },
                                    opt.connect_timeout_s + 2 * opt.handshake_timeout_s);
  if (!started) return fail("the server did not answer the handshake in time");
  if (!*started) return started->failure();
  const winhttp::Call& call = *started->value();
  if (call.status != 101) {
    return fail(ndt7::refusal_reason(call.status, winhttp::reply_header(call.request.h, L"Retry-After")));
  }
  if (winhttp::reply_header(call.request.h, L"Sec-WebSocket-Protocol") != ndt7::SUBPROTOCOL) {
    return fail("the server did not agree to the ndt7 subprotocol");
  }
  // Any silence longer than the read limit ends the test.
  const int read_ms = to_ms(opt.read_timeout_s);
  ::WinHttpSetTimeouts(call.request.h, call_opt.connect_timeout_ms, call_opt.connect_timeout_ms, read_ms,
                       read_ms);
  Socket sock;
  sock.h = ::WinHttpWebSocketCompleteUpgrade(call.request.h, 0);
  if (sock.h == nullptr) {
    return fail("the WebSocket handshake failed: " + winhttp::error_text(::GetLastError()));
  }
  started.reset();  // the WebSocket lives on without the request handle

  const auto start = Clock::now();
  Watchdog watchdog;
  watchdog.start(&sock, download ? opt.download_max_s : opt.upload_s + opt.read_timeout_s);
  Receiver rx;
  rx.ws = sock.h;
  rx.download = download;
  rx.sock = &sock;
  rx.last_data = start;
  Clock::time_point last_sent = start;
  std::uint64_t sent = 0;
  Status send_error = Done{};

  if (download) {
    rx.run();
  } else {
    // The server's Measurement messages are read while the upload sends.
    HANDLE reader = ::CreateThread(nullptr, 0, Receiver::thread_main, &rx, 0, nullptr);
    std::vector<unsigned char> payload(ndt7::MAX_MESSAGE_BYTES);
    std::mt19937_64 rng(std::random_device{}());
    for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(payload.data() + i, &v, 8);
    }
    std::size_t size = ndt7::MIN_MESSAGE_BYTES;
    while (Clock::now() - start < std::chrono::duration<double>(opt.upload_s) && !sock.deadline_hit) {
      size = ndt7::next_message_size(size, sent);
      const DWORD rc = ::WinHttpWebSocketSend(sock.h, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE,
                                              payload.data(), static_cast<DWORD>(size));
      if (rc != NO_ERROR) {
        if (!sock.deadline_hit) send_error = fail("the connection broke: " + winhttp::error_text(rc));
        break;
      }
      sent += size;
      last_sent = Clock::now();
    }
    // Our close frame ends the test; the server answers with its last
    // Measurement and its own close frame, which end the reader.
    if (send_error && !sock.deadline_hit) {
      ::WinHttpWebSocketShutdown(sock.h, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
    }
    if (reader != nullptr) {
      ::WaitForSingleObject(reader, INFINITE);
      ::CloseHandle(reader);
    } else {
      sock.close();
    }
  }
  watchdog.stop();
  if (download && rx.error && !rx.closed_by_server && !sock.deadline_hit) {
    ::WinHttpWebSocketClose(sock.h, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
  }
  sock.close();

  out.bytes = download ? rx.bytes : sent;
  const Clock::time_point last = download ? rx.last_data : last_sent;
  out.seconds = std::chrono::duration<double>(last - start).count();
  out.min_rtt_us = rx.min_rtt_us;
  out.last_server = rx.last_server;
  out.server_rtt = std::move(rx.server_rtt);
  // A test that moved data keeps it, whatever ended it.
  const Status& ended = send_error ? rx.error : send_error;
  if (!ended && out.bytes == 0) return Ndt7Test(ended.failure());
  return Ndt7Test(std::move(out));
}

}  // namespace

Status ndt7_prepare_tls(const Ndt7ClientOptions& opt) {
  const std::string ca = winhttp::ca_file_or_env(opt.ca_file);
  if (ca.empty()) return fail("no CA bundle (SSL_CERT_FILE is not set)");
  if (const auto roots = winhttp::load_ca_bundle(ca); !roots) return roots.failure();
  return Done{};
}

Result<Ndt7Test> ndt7_download(const Ndt7ClientOptions& opt, const std::string& url) {
  return run_test(opt, url, true);
}

Result<Ndt7Test> ndt7_upload(const Ndt7ClientOptions& opt, const std::string& url) {
  return run_test(opt, url, false);
}

}  // namespace lumora
