// Shared by the fuzz targets that drive a whole server in process: one
// connection's bytes sent to it over loopback, and what it sends back, and
// the HTTP responses in those bytes.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"

namespace lumora::fuzz {

// Sends `wire` to 127.0.0.1:`port` on a new connection, in `piece`-byte
// writes (0: one write) for the first 256 writes and the rest in one, waits
// `hold`, then ends the sending half and reads until the server closes.
// Reading goes on while writing, as a real client's would, so a server that
// answers before the request ends never stalls the exchange. Returns what the
// server sent; nullopt when it kept the connection open `limit` past the
// sending half's end.
inline std::optional<std::string> exchange(unsigned short port, std::string_view wire, std::size_t piece,
                                           std::chrono::milliseconds limit,
                                           std::chrono::milliseconds hold = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    FUZZ_CHECK(errno == EINPROGRESS);
  std::string got;
  std::size_t sent = 0, writes = 0;
  bool sending = true, holding = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (sending && sent == wire.size()) {
      sending = false;
      holding = hold.count() > 0;
      deadline = std::chrono::steady_clock::now() + (holding ? hold : limit);
      if (!holding) ::shutdown(fd, SHUT_WR);
    }
    if (holding && std::chrono::steady_clock::now() >= deadline) {
      holding = false;
      ::shutdown(fd, SHUT_WR);
      deadline = std::chrono::steady_clock::now() + limit;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (holding) continue;  // the wait is over: end the sending half
      ::close(fd);
      return std::nullopt;
    }
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) {
      FUZZ_CHECK(errno == EINTR);
      continue;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // closed, or reset
    }
    if (sending && (p.revents & POLLOUT)) {
      std::size_t n = wire.size() - sent;
      if (piece != 0 && writes < 256) n = std::min(n, piece);
      const ssize_t w = ::send(fd, wire.data() + sent, n, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
        ++writes;
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server closed early; what it said is still read
      }
    }
  }
  ::close(fd);
  return got;
}

// One HTTP response as it arrived.
struct Response {
  int status = 0;
  std::string content_type;
  std::string body;
};

// The responses at the start of `bytes`, in order, up to the first that
// switches protocols (what follows is not HTTP). `whole` is false when bytes
// are left over that are not a complete response.
struct Responses {
  std::vector<Response> list;
  bool whole = true;
};

inline Responses parse_responses(std::string_view bytes) {
  namespace http = boost::beast::http;
  Responses out;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(8 * 1024 * 1024);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) {
      // A body read to the close (no length given) ends with the bytes.
      ec = {};
      parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) {
      out.whole = false;
      return out;
    }
    const auto& res = parser.get();
    out.list.push_back(
        {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body()});
    bytes.remove_prefix(used);
    if (res.result_int() == 101) break;
  }
  return out;
}

}  // namespace lumora::fuzz
