// The two report lines about the Wi-Fi hop, shown after the loaded-latency
// line: what the link is, and what limits this connection.
#pragma once
#include <optional>
#include <string>

#include "link_evidence.h"
#include "link_verdict.h"

namespace lumora {

// "[i] Link: 5 GHz, channel 36 (80 MHz), -57 dBm, PHY 585.0 down / 866.7 up
// Mbit/s". Parts, in this order and joined by ", ", each left out when the
// run does not know it: the band (from the frequency); "channel N" with the
// width in brackets, or the width alone ("80 MHz") without a channel; the
// signal in dBm, else the tool's percentage ("72%") as the header shows it;
// "PHY X down / Y up Mbit/s", or one direction alone ("PHY X down Mbit/s").
// Absent when no part is known.
std::optional<std::string> link_line(const LinkEvidence& e, std::optional<int> signal_percent);

// The verdict's message: "the laptop changed access point during the test;
// run it again standing still.", "a weak signal (-78 dBm); moving nearer an
// access point would help most." (the percentage, "(30%)", where the run
// knows only that), and so on; N ms as a whole number.
std::string link_verdict_message(const LinkVerdict& v);

// "[i] What limits this connection: " and the message.
std::string link_verdict_line(const LinkVerdict& v);

}  // namespace lumora
