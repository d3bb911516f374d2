// Linux: TCP_INFO's tcpi_rtt, the smoothed round trip in microseconds.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>

#include "platform/tcp_rtt.h"

namespace lumora {

std::optional<std::int64_t> tcp_smoothed_rtt_us(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < sizeof info.tcpi_rtt + offsetof(tcp_info, tcpi_rtt)) return std::nullopt;
  if (info.tcpi_rtt == 0) return std::nullopt;  // no round trip measured yet
  return static_cast<std::int64_t>(info.tcpi_rtt);
}

}  // namespace lumora
