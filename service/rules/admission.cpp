// The collector's decision order, written once: each rule in turn, each
// refusal's status and message.
#include "rules/admission.h"

namespace lumora::service {

namespace {

Admission ask(Limit l) { return {l, Done{}}; }

Admission refuse(int status, std::string message, long retry_after_s = 0) {
  Failure f = refused(status, std::move(message));
  f.retry_after_s = retry_after_s;
  return {Limit::none, f};
}

}  // namespace

Admission admission(const AdmissionFacts& f) {
  const bool dashboard = f.endpoint == Endpoint::Dashboard;
  if (dashboard && !f.dashboard_reachable) return refuse(403, "dashboard: not reachable from this network");
  if (!f.rate_wait) return ask(Limit::rate);
  if (const long wait = *f.rate_wait)
    return refuse(429, "rate: too many requests from this client; retry after " + std::to_string(wait) + " s",
                  wait);
  if (dashboard) return {};
  if (!f.request) return {Limit::none, f.request.failure()};
  if (!f.measurement && !f.vote) return {};  // a lookup
  // Only clients inside the campus networks vote, and only their uploads
  // qualify a vote: three cloud machines cannot label an access point.
  if (f.vote && !f.campus)
    return refuse(403, "vote: counts only from the campus networks; received a vote from outside them");
  if (!f.disk_asked) return ask(Limit::disk);
  if (f.disk) return refuse(507, *f.disk);
  if (!f.measurement) return {};
  if (!f.budget_wait) return ask(Limit::budget);
  if (const long wait = *f.budget_wait)
    return refuse(429,
                  "budget: one client may store at most " + std::to_string(f.daily_uploads) +
                      " runs a day; retry after " + std::to_string(wait) + " s",
                  wait);
  // Many addresses of one device (any host on a SLAAC /64 may add some) are
  // many clients; their network prefix shares one ceiling.
  if (!f.prefix_wait) return ask(Limit::prefix_budget);
  if (const long wait = *f.prefix_wait)
    return refuse(429,
                  "budget: one network (an IPv6 /64 or IPv4 /24) may store at most " +
                      std::to_string(f.daily_uploads_per_prefix) + " runs a day; retry after " +
                      std::to_string(wait) + " s",
                  wait);
  return {};
}

}  // namespace lumora::service
