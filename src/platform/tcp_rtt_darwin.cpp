// macOS: TCP_CONNECTION_INFO's tcpi_srtt, the smoothed round trip, which
// the kernel keeps in milliseconds.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/tcp_rtt.h"

namespace lumora {

std::optional<std::int64_t> tcp_smoothed_rtt_us(int fd) {
  tcp_connection_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &len) != 0) return std::nullopt;
  if (info.tcpi_srtt == 0) return std::nullopt;  // no round trip measured yet
  return static_cast<std::int64_t>(info.tcpi_srtt) * 1000;
}

}  // namespace lumora
