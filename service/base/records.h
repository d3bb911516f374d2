// Records that pass between the HTTP layer, the write queue and the stores.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "run_members.h"

namespace lumora::service {

// One uploaded measurement, validated (each member of the upload under its
// own name, see run_members.h: bssid lower-case aa:bb:cc:dd:ee:ff, location
// an official building name; a member a client did not send is absent),
// plus what the service adds.
struct Measurement : RunRecord {
  std::int64_t received_at_ms = 0;  // UTC, milliseconds since the epoch
  // Keyed hash of the client address. Never stored with the measurement:
  // it only goes, with the BSSID and building, into the short-lived upload
  // table that lets this client's vote count.
  std::string voter_key;
  // The client at this access point (run_client_tag), stored with the run
  // and deleted with it; empty without a BSSID.
  std::string client_tag;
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
