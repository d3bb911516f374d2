// The service's one wall clock.
#pragma once
#include <cstdint>

namespace lumora::service {

// UTC milliseconds since the epoch: the clock of a run's received_at and of
// every expiry the service keeps.
std::int64_t now_ms();

}  // namespace lumora::service
