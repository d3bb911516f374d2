// Recorded ndt7 tests under tests/fixtures/ndt7/: the Measurement messages
// of one test, one JSON message per line as it was received (the server's),
// and in an upload the client's own, with its socket's TCP_INFO.
#pragma once
#include <string>

#include "fixture.h"
#include "ndt7/ndt7_client.h"
#include "ndt7/ndt7_protocol.h"
#include "platform/text_util.h"

namespace lumora::testing {

// The round trips of a recorded test as the transport collects them: the
// server's from its messages, the client's from its own; at most `lines`
// messages (all of them when negative), to stand for a shorter test.
inline Ndt7Transfer recorded_transfer(const std::string& relative_path, int lines = -1) {
  Ndt7Transfer t;
  int read = 0;
  const std::string text = fixture(relative_path);
  for (std::string_view line : split_at(text, '\n')) {
    if (line.empty() || (lines >= 0 && read >= lines)) continue;
    ++read;
    const std::optional<ndt7::Measurement> m = ndt7::parse_measurement(line);
    EXPECT_TRUE(m) << relative_path << ": " << line;
    if (!m) continue;
    if (const std::optional<RttSample> s = ndt7::rtt_sample(*m)) {
      (m->origin == "client" ? t.client_rtt : t.server_rtt).push_back(*s);
    }
  }
  return t;
}

}  // namespace lumora::testing
