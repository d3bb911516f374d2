// The echo probes with the real iputils ping against loopback.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/run_command.h"
#include "probes.h"

namespace lumora {
namespace {

// iputils prints mdev, the population standard deviation of the same
// reply times: the jitter from the reply lines must agree with it.
TEST(EchoProbes, RealPingJitterAgreesWithIputilsMdev) {
  Command c;
  c.argv = {"ping", "-c", "10", "-i", "0.2", "127.0.0.1"};
  c.time_limit_s = 30;
  c.capture_stderr = true;
  c.nonzero_is_failure = false;
  const Result<std::string> out = run_command(c);
  ASSERT_TRUE(out.ok()) << out.reason();
  std::smatch m;
  const std::regex mdev(R"(= [0-9.]+/[0-9.]+/[0-9.]+/([0-9.]+) ms)");
  if (!std::regex_search(*out, m, mdev)) GTEST_SKIP() << "ping cannot reach loopback here:\n" << *out;
  EXPECT_NEAR(parse_jitter(*out), std::stod(m[1].str()), 0.01) << *out;
  EXPECT_EQ(parse_packet_loss(*out), 0.0);
  // The probe itself, through the real runner.
  const Result<double> jitter = measure_jitter(run_command, "Linux", "127.0.0.1", 2);
  ASSERT_TRUE(jitter.ok()) << jitter.reason();
  EXPECT_GE(*jitter, 0.0);
  const Result<double> loss = measure_packet_loss(run_command, "Linux", "127.0.0.1", 2);
  ASSERT_TRUE(loss.ok()) << loss.reason();
  EXPECT_EQ(*loss, 0.0);
}

}  // namespace
}  // namespace lumora
