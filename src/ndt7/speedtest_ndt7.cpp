// The program's bandwidth-test client: ndt7, found through the profile's
// Locate service.
#include "build_config.h"
#include "ndt7/ndt7_client.h"
#include "ndt7/speedtest.h"

namespace lumora {

SpeedTestClient make_speedtest_client(const std::string& locate_url) {
  Ndt7ClientOptions opt;
  opt.locate_url = locate_url;
  opt.loopback_only = build::LOOPBACK_ONLY;
  opt.notice = build::SPEEDTEST_NOTICE;
  return make_ndt7_client(std::move(opt));
}

}  // namespace lumora
