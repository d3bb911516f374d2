// The session table on both databases: what a full table drops when one
// more session is stored.
#include "dashboard/dashboard_sessions.h"

#include <gtest/gtest.h>

#include "service_testkit.h"

namespace lumora {
namespace {

using namespace lumora::testkit;

class SessionStores : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql" && pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  }
  std::string fresh_url() {
    return GetParam() == "postgresql" ? pg_fresh_database() : "sqlite:" + dir.file("lumora.db");
  }
  TempDir dir;
};

// With room for three, storing a session first drops the expired ones and
// then those that expire soonest, whatever order they were stored in.
TEST_P(SessionStores, AFullTableDropsTheExpiredThenTheSoonestToExpire) {
  const std::string url = fresh_url();
  {
    auto store = service::open_store(url);  // makes the table
    ASSERT_EQ(failure_of(store), "");
  }
  auto opened = service::open_sessions(url);
  ASSERT_EQ(failure_of(opened), "");
  service::SessionDb& db = **opened;
  constexpr std::int64_t NOW = 1'800'000'000'000;
  constexpr int ROOM = 3;
  struct Step {
    const char* token;
    std::int64_t expires;
    std::int64_t now;
    std::vector<const char*> alive;  // after the step, at its `now`
  };
  const Step steps[] = {
      {"a", NOW + 50, NOW, {"a"}},
      {"b", NOW + 10, NOW, {"a", "b"}},
      {"c", NOW + 40, NOW, {"a", "b", "c"}},
      {"d", NOW + 30, NOW, {"a", "c", "d"}},   // b expires soonest
      {"e", NOW + 20, NOW, {"a", "c", "e"}},   // d, although stored after c
      {"f", NOW + 100, NOW + 45, {"a", "f"}},  // c and e have expired
  };
  const char* all[] = {"a", "b", "c", "d", "e", "f"};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.token);
    ASSERT_EQ(failure_of(service::session_put(db, step.token, step.expires, step.now, ROOM)), "");
    for (const char* token : all) {
      const bool want = std::find_if(step.alive.begin(), step.alive.end(), [&](const char* t) {
                          return std::string(t) == token;
                        }) != step.alive.end();
      const auto alive = service::session_alive(db, token, step.now);
      ASSERT_EQ(failure_of(alive), "");
      EXPECT_EQ(*alive, want) << token;
    }
  }
  EXPECT_EQ(count_rows(url, "dashboard_sessions"), 2);
}

INSTANTIATE_TEST_SUITE_P(Stores, SessionStores, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace lumora
