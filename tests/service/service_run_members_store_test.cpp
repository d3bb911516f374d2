// The table of a run's members against the migrated schema: every member
// has its column in both databases, and a stored run's values land in their
// members' columns.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "buildings_data.h"
#include "rules/validate.h"
#include "run_members.h"
#include "service_testkit.h"
#include "store/store.h"
#include "upload.h"
#include "upload_sample.h"

namespace lumora {
namespace {

using namespace lumora::testkit;

class RunMembersStored : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql" && pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  }
};

TEST_P(RunMembersStored, EachMemberIsStoredInItsColumn) {
  TempDir d;
  const std::string url = GetParam() == "postgresql" ? pg_fresh_database() : "sqlite:" + d.file("lumora.db");
  const ExportData sample = testing::full_upload_sample();
  const std::string body = upload_body(sample, CAMPUS_BUILDINGS.at(1));
  auto run = service::parse_upload(body);
  ASSERT_TRUE(run) << run.reason();
  run->received_at_ms = 1700000000000;
  run->upload_id = "one";
  {
    auto opened = service::open_store(url);
    ASSERT_EQ(failure_of(opened), "");
    ASSERT_EQ(failure_of(service::store_commit(**opened, {*run})), "");
  }
  std::string columns;
  for (const RunMember& r : RUN_MEMBERS) columns += (columns.empty() ? "" : ", ") + std::string(r.column);
  const Rows rows = db_rows(url, "SELECT " + columns + " FROM measurements");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), RUN_MEMBER_COUNT);
  const nlohmann::json sent = nlohmann::json::parse(body);
  for (std::size_t i = 0; i < RUN_MEMBER_COUNT; ++i) {
    const RunMember& r = RUN_MEMBERS[i];
    const nlohmann::json& want = sent[std::string(r.name)];
    SCOPED_TRACE(std::string(r.name) + " in " + std::string(r.column));
    if (r.kind == MemberKind::Number) {
      EXPECT_EQ(std::stod(rows[0][i]), want.get<double>());
    } else {
      EXPECT_EQ(rows[0][i], want.get<std::string>());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, RunMembersStored, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace lumora
