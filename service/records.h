// Records that pass between the HTTP layer, the write queue and the stores.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace lumora::service {

// One uploaded measurement, validated, plus what the service adds.
struct Measurement {
  std::string location;            // official building name
  double download = 0, upload = 0, latency = 0, jitter = 0, packet_loss = 0, score = 0;
  std::string ssid;
  std::optional<std::string> bssid;  // lower-case aa:bb:cc:dd:ee:ff
  std::optional<double> score_adjusted;
  std::optional<std::string> device_os;
  std::optional<std::string> device_wifi_standard;
  std::int64_t received_at_ms = 0;   // UTC, milliseconds since the epoch
  std::string voter_key;             // keyed hash of the client address
  // Unique per upload (set when queued): a batch stored again after its
  // COMMIT's outcome was lost adds no second copy.
  std::string upload_id;
};

// One vote pairing a BSSID with a building.
struct Vote {
  std::string bssid;                 // lower-case, validated
  std::string building;              // official building name
  std::string voter_key;
  std::int64_t received_at_ms = 0;
};

using Write = std::variant<Measurement, Vote>;

// Registry answer for one BSSID: the building when confirmed.
struct Lookup {
  std::optional<std::string> building;
  std::string error;                 // non-empty: the store could not answer
};

}  // namespace lumora::service
