// What both ends of an ndt7 test must agree on: the WebSocket subprotocol,
// the paths, the message sizes and the rule by which binary messages grow.
// The console program's client and the service's measurement server both
// take them from here.
// Protocol: ndt7-protocol.md (m-lab/ndt-server, v0.11).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace lumora::ndt7 {

inline constexpr const char* SUBPROTOCOL = "net.measurementlab.ndt.v7";
inline constexpr const char* DOWNLOAD_PATH = "/ndt/v7/download";
inline constexpr const char* UPLOAD_PATH = "/ndt/v7/upload";
inline constexpr const char* LOCATE_PATH = "/v2/nearest/ndt/ndt7";
// Binary messages start at 8 KiB and grow up to 1 MiB.
inline constexpr std::size_t MIN_MESSAGE_BYTES = std::size_t{1} << 13;
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{1} << 20;
// The largest message a peer may send (the protocol's limit).
inline constexpr std::size_t MAX_ACCEPTED_MESSAGE_BYTES = std::size_t{1} << 24;

// The size of the next binary message: `current` brought within the bounds,
// then doubled while it is smaller than 1/16 of the bytes queued so far,
// never past MAX_MESSAGE_BYTES.
constexpr std::size_t next_message_size(std::size_t current, std::uint64_t queued_bytes) {
  std::size_t size = std::clamp(current, MIN_MESSAGE_BYTES, MAX_MESSAGE_BYTES);
  while (size < MAX_MESSAGE_BYTES && size < queued_bytes / 16) size *= 2;
  return size;
}

}  // namespace lumora::ndt7
