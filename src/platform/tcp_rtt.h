// The kernel's round-trip estimate of one of the program's own TCP
// connections, read while it sends: the sender's view of a loaded link.
// Per platform: tcp_rtt_linux.cpp (TCP_INFO), tcp_rtt_darwin.cpp
// (TCP_CONNECTION_INFO). Windows' transport has no socket to ask.
#pragma once
#include <cstdint>
#include <optional>

namespace lumora {

// The smoothed round-trip time of the connected TCP socket `fd`, in
// microseconds; absent when the kernel gives none (no round trip measured
// yet, or not a TCP socket).
std::optional<std::int64_t> tcp_smoothed_rtt_us(int fd);

}  // namespace lumora
