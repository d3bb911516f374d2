// TCP statistics of one connection, read from the kernel (TCP_INFO).
#pragma once
#include <cstdint>

namespace lumora::service {

struct TcpInfoSample {
  std::int64_t min_rtt_us = 0;
  std::int64_t rtt_us = 0;
  std::int64_t rtt_var_us = 0;
  std::int64_t bytes_acked = 0;
  std::int64_t bytes_received = 0;
  std::int64_t bytes_sent = 0;
  std::int64_t bytes_retrans = 0;
  std::int64_t busy_time_us = 0;
  std::int64_t snd_cwnd = 0;
  std::int64_t delivery_rate = 0;  // bytes per second
};

// Fills `out` from the socket `fd`; false when the kernel gives nothing.
bool read_tcp_info(int fd, TcpInfoSample& out);

}  // namespace lumora::service
