// Records that pass between the HTTP layer, the write queue and the stores.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace lumora::service {

// One uploaded measurement, validated, plus what the service adds.
struct Measurement {
  std::string location;  // official building name
  double download = 0, upload = 0, latency = 0, jitter = 0, packet_loss = 0, score = 0;
  std::string ssid;
  std::optional<std::string> bssid;  // lower-case aa:bb:cc:dd:ee:ff
  std::optional<double> score_adjusted;
  std::optional<std::string> device_os;
  std::optional<std::string> device_wifi_standard;
  // Latency while the link is busy downloading and uploading (ms), whose
  // round trips the upload's figure came from ("client" or "server"), and
  // the signal strength (percent) the client's link stage read. Absent when
  // the client did not measure them (older clients never do).
  std::optional<double> download_latency_loaded;
  std::optional<double> upload_latency_loaded;
  std::optional<std::string> upload_latency_source;
  std::optional<double> signal;
  std::int64_t received_at_ms = 0;  // UTC, milliseconds since the epoch
  // Keyed hash of the client address. Never stored with the measurement:
  // it only goes, with the BSSID and building, into the short-lived upload
  // table that lets this client's vote count.
  std::string voter_key;
  // Unique per upload (set when queued): a batch stored again after its
  // COMMIT's outcome was lost adds no second copy.
  std::string upload_id;
};

// One vote pairing a BSSID with a building.
struct Vote {
  std::string bssid;     // lower-case, validated
  std::string building;  // official building name
  std::string voter_key;
  std::int64_t received_at_ms = 0;
};

// What a client's vote must satisfy to count.
struct VoteRules {
  // A matching upload (same voter key, BSSID and building) at most this long
  // before the vote.
  std::int64_t upload_window_ms = 15 * 60 * 1000;
  // Distinct BSSIDs one voter key may vote for in any 24 hours.
  long daily_bssids = 20;
};

// A vote from a client, counted only under `rules`. (A plain Vote is
// applied as it is: imports and tests.)
struct ClientVote {
  Vote vote;
  VoteRules rules;
};

using Write = std::variant<Measurement, Vote, ClientVote>;

// Registry answer for one BSSID: the building when confirmed.
struct Lookup {
  std::optional<std::string> building;
};

}  // namespace lumora::service
