// Whether the collector serves a request it has routed: the rules the
// request meets, in the order they speak (the dashboard's networks, the
// client's request rate, the request's own checks, then for a write
// campus-only voting, the disk floor, the client's daily budget and its
// network prefix's daily ceiling), and the refusal
// of the first one that stops it. Pure: no socket, no clock, no store.
#pragma once
#include <optional>
#include <string>

#include "result.h"
#include "rules/request_route.h"

namespace lumora::service {

// A limit that keeps state (the rate limiter's buckets, the disk guard's
// reading, the daily budgets). The caller asks one only when the rules reach
// it, so a request that an earlier rule refuses spends nothing. A token once
// taken is not given back; a run of a daily budget is, when a later rule
// refuses the upload or its write is not queued or not stored, so a run
// counts only a write that was queued.
enum class Limit { none, rate, disk, budget, prefix_budget };

// What the rules judge a request by, as plain values; a limit's answer is
// filled in once the rules have asked for it.
struct AdmissionFacts {
  Endpoint endpoint = Endpoint::NotFound;  // Upload, Vote, Lookup or Dashboard
  bool dashboard_reachable = true;         // the client is inside the dashboard's networks, or none are set
  Status request = Done{};                 // check_request's verdict; Done for the dashboard
  bool measurement = false;                // the checked request is an upload to store
  bool vote = false;                       // the checked request is a vote
  bool campus = false;                     // the client is inside the campus networks
  long daily_uploads = 0;                  // runs one client may store a day, for the budget's refusal
  long daily_uploads_per_prefix = 0;       // runs one /64 or /24 may store a day, for its refusal
  // The limits' answers, once asked.
  std::optional<long> rate_wait;    // seconds until the client's next token; 0: taken
  bool disk_asked = false;          // the disk guard has been asked
  std::optional<std::string> disk;  // the disk guard's refusal; nothing: there is room
  std::optional<long> budget_wait;  // seconds until the client's budget renews; 0: a run taken
  std::optional<long> prefix_wait;  // the same for the client's network prefix
};

struct Admission {
  Limit ask = Limit::none;  // the limit to ask before the rules can decide; none: decided
  Status verdict = Done{};  // once decided: Done, or the refusal (its status and message, and
                            // for a 429 the seconds to wait in retry_after_s)
};

// The next step of the decision on `f`: a limit to ask, or the verdict.
Admission admission(const AdmissionFacts& f);

}  // namespace lumora::service
