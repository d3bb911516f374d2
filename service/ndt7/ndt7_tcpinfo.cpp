// Kept apart from the networking code: <linux/tcp.h> has the full tcp_info
// (bytes acked, min RTT, ...) but clashes with <netinet/tcp.h>, which Asio uses.
#include "ndt7/ndt7_tcpinfo.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace lumora::service {

bool read_tcp_info(int fd, TcpInfoSample& out) {
  struct tcp_info ti;
  std::memset(&ti, 0, sizeof ti);
  socklen_t len = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return false;
  // Older kernels fill a shorter struct; the zeroed rest reads as 0.
  out.min_rtt_us = ti.tcpi_min_rtt;
  out.rtt_us = ti.tcpi_rtt;
  out.rtt_var_us = ti.tcpi_rttvar;
  out.bytes_acked = static_cast<std::int64_t>(ti.tcpi_bytes_acked);
  out.bytes_received = static_cast<std::int64_t>(ti.tcpi_bytes_received);
  out.bytes_sent = static_cast<std::int64_t>(ti.tcpi_bytes_sent);
  out.bytes_retrans = static_cast<std::int64_t>(ti.tcpi_bytes_retrans);
  out.busy_time_us = static_cast<std::int64_t>(ti.tcpi_busy_time);
  out.snd_cwnd = ti.tcpi_snd_cwnd;
  out.delivery_rate = static_cast<std::int64_t>(ti.tcpi_delivery_rate);
  return true;
}

}  // namespace lumora::service
