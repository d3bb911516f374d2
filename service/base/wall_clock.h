// The service's one wall clock.
#pragma once
#include <chrono>
#include <cstdint>

namespace lumora::service {

// UTC milliseconds since the epoch: the clock of a run's received_at, of the
// dashboard's ranges and of every expiry the service keeps.
inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace lumora::service
