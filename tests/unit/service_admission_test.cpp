// The collector's decision order: which rule speaks first when several
// would, and which limits are asked (a limit asked spends a token or a run).
#include <gtest/gtest.h>

#include <string>

#include "rules/admission.h"

namespace lumora::service {
namespace {

// What each limit answers when asked: 0 / nothing lets the request through.
struct Answers {
  long rate_wait = 0;
  const char* disk = nullptr;
  long budget_wait = 0;
  long prefix_wait = 0;
};

struct Decided {
  std::string asked;  // the limits asked, in order
  Status verdict = Done{};
};

// Plays the caller's part: asks each limit the rules reach, once.
Decided decide(AdmissionFacts f, const Answers& a) {
  Decided d;
  for (int step = 0; step < 8; ++step) {
    Admission next = admission(f);
    switch (next.ask) {
      case Limit::none:
        d.verdict = std::move(next.verdict);
        return d;
      case Limit::rate:
        EXPECT_FALSE(f.rate_wait) << "the rate limiter asked twice";
        d.asked += "rate ";
        f.rate_wait = a.rate_wait;
        break;
      case Limit::disk:
        EXPECT_FALSE(f.disk_asked) << "the disk guard asked twice";
        d.asked += "disk ";
        f.disk_asked = true;
        if (a.disk) f.disk = a.disk;
        break;
      case Limit::budget:
        EXPECT_FALSE(f.budget_wait) << "the budget asked twice";
        d.asked += "budget ";
        f.budget_wait = a.budget_wait;
        break;
      case Limit::prefix_budget:
        EXPECT_FALSE(f.prefix_wait) << "the prefix's ceiling asked twice";
        d.asked += "prefix ";
        f.prefix_wait = a.prefix_wait;
        break;
    }
  }
  ADD_FAILURE() << "the rules never decided";
  return d;
}

TEST(Admission, EachRuleSpeaksInItsTurnAndAsksOnlyTheLimitsItReaches) {
  const char* FULL = "disk: nearly full";
  const Status invalid = refused(422, "download: must be a number", "download", "must be a number");
  enum Kind { lookup, upload, vote, dashboard };
  struct Case {
    const char* name;
    Kind kind;
    bool reachable;  // inside the dashboard's networks
    bool campus;
    Status request;
    Answers answers;
    const char* asked;
    int status;  // 0: served
    std::string message;
    long retry_after_s;
  };
  const std::string RATE_7 = "rate: too many requests from this client; retry after 7 s";
  const std::string VOTE_OUTSIDE =
      "vote: counts only from the campus networks; received a vote from outside them";
  const Case cases[] = {
      {"a lookup", lookup, true, true, Done{}, {}, "rate ", 0, "", 0},
      {"a lookup meets no write rule", lookup, true, false, Done{}, {0, FULL, 60}, "rate ", 0, "", 0},
      {"a lookup over the rate", lookup, true, true, Done{}, {7}, "rate ", 429, RATE_7, 7},
      {"the dashboard from outside its networks spends no token",
       dashboard,
       false,
       true,
       Done{},
       {7},
       "",
       403,
       "dashboard: not reachable from this network",
       0},
      {"the dashboard over the rate", dashboard, true, true, Done{}, {7}, "rate ", 429, RATE_7, 7},
      {"the dashboard meets no write rule", dashboard, true, false, Done{}, {0, FULL, 60}, "rate ", 0, "", 0},
      {"the rate speaks before the request's own checks",
       upload,
       true,
       true,
       invalid,
       {7},
       "rate ",
       429,
       RATE_7,
       7},
      {"a refused request reaches no write rule",
       upload,
       true,
       true,
       invalid,
       {0, FULL, 60},
       "rate ",
       422,
       "download: must be a number",
       0},
      {"a vote from outside the campus, before the disk",
       vote,
       true,
       false,
       Done{},
       {0, FULL},
       "rate ",
       403,
       VOTE_OUTSIDE,
       0},
      {"a campus vote on a full disk", vote, true, true, Done{}, {0, FULL}, "rate disk ", 507, FULL, 0},
      {"a campus vote spends no run of the budget",
       vote,
       true,
       true,
       Done{},
       {0, nullptr, 60},
       "rate disk ",
       0,
       "",
       0},
      {"an upload from outside the campus is stored",
       upload,
       false,
       false,
       Done{},
       {},
       "rate disk budget prefix ",
       0,
       "",
       0},
      {"the disk floor before the budget",
       upload,
       true,
       true,
       Done{},
       {0, FULL, 60},
       "rate disk ",
       507,
       FULL,
       0},
      {"an upload over the budget",
       upload,
       true,
       true,
       Done{},
       {0, nullptr, 3600},
       "rate disk budget ",
       429,
       "budget: one client may store at most 100 runs a day; retry after 3600 s",
       3600},
      {"an upload over its network's ceiling",
       upload,
       true,
       true,
       Done{},
       {0, nullptr, 0, 1800},
       "rate disk budget prefix ",
       429,
       "budget: one network (an IPv6 /64 or IPv4 /24) may store at most 5000 runs a day; retry after 1800 s",
       1800},
  };
  for (const auto& c : cases) {
    AdmissionFacts f;
    f.endpoint = c.kind == lookup   ? Endpoint::Lookup
                 : c.kind == upload ? Endpoint::Upload
                 : c.kind == vote   ? Endpoint::Vote
                                    : Endpoint::Dashboard;
    f.dashboard_reachable = c.reachable;
    f.campus = c.campus;
    f.request = c.request;
    f.measurement = c.kind == upload;
    f.vote = c.kind == vote;
    f.daily_uploads = 100;
    f.daily_uploads_per_prefix = 5000;
    const Decided d = decide(f, c.answers);
    EXPECT_EQ(d.asked, c.asked) << c.name;
    if (c.status == 0) {
      EXPECT_TRUE(d.verdict.ok()) << c.name << ": " << (d.verdict ? "" : d.verdict.reason());
      continue;
    }
    ASSERT_FALSE(d.verdict.ok()) << c.name;
    EXPECT_EQ(d.verdict.failure().status, c.status) << c.name;
    EXPECT_EQ(d.verdict.reason(), c.message) << c.name;
    EXPECT_EQ(d.verdict.failure().retry_after_s, c.retry_after_s) << c.name;
  }
}

}  // namespace
}  // namespace lumora::service
