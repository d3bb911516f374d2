// Placeholder until the ndt7 client is built in: the facility is missing.
#include "platform/speedtest.h"

namespace lumora {
SpeedTestClient make_speedtest_client(const std::string&) { return SpeedTestClient{}; }
}  // namespace lumora
