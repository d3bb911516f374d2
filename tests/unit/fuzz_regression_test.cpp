// Inputs the fuzz targets (fuzz/) found to break a parser's promise, each
// kept here beside the fix, and in fuzz/crashes/ for the targets' replay.
#include <gtest/gtest.h>

#include <string>

#include "probes.h"
#include "upload.h"

namespace lumora {
namespace {

// Packet loss is a share of the probes sent: a percentage outside 0..100 on
// a loss line is not the loss, so the next one on the line counts, or none.
TEST(FuzzFound, PacketLossOnlyFromZeroToHundredPercent) {
  const struct {
    const char* name;
    std::string output;
    double loss;
  } cases[] = {
      {"negative percentage", "4 packets transmitted, 4 received, -5% packet loss\n", 0.0},
      {"beyond all probes", "250% packet loss\n", 0.0},
      {"a later word is the loss", "(-1% off) 12.5% packet loss\n", 12.5},
      {"the edges still count", "100% packet loss\n", 100.0},
      {"zero", "0.0% packet loss\n", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_packet_loss(c.output), c.loss) << c.name;
}

// The server's reason for a rejection is printed as the one verdict line: it
// may not break the line or send control sequences to the user's terminal.
TEST(FuzzFound, RejectionReasonStaysOnePrintableLine) {
  const struct {
    const char* name;
    std::string body;
    std::string verdict;
  } cases[] = {
      {"line break", R"({"status":"error","message":"bad\nnext line"})", "[!] Rejected: bad?next line"},
      {"escape sequence", R"({"status":"error","message":"\u001b[2Jgone"})", "[!] Rejected: ?[2Jgone"},
      {"carriage return and DEL", R"({"status":"error","message":"a\rb\u007f"})", "[!] Rejected: a?b?"},
      {"text beyond ASCII kept", R"({"status":"error","message":"bâtiment"})", "[!] Rejected: bâtiment"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_verdict(HttpReply{422, c.body}), c.verdict) << c.name;
}

}  // namespace
}  // namespace lumora
