// The SQL access shared by the dashboard's statistics and sessions: one
// statement with quoted question marks gives the same rows on both databases.
#include "store/sql_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/pg_connect.h"
#include "service_testkit.h"

namespace lumora {
namespace {

using namespace lumora::testkit;

class SqlDbKinds : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql" && pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  }
  // The statement's rows on the database of this instance.
  service::SqlRows rows(const std::string& sql, const std::vector<service::SqlParam>& params) {
    if (GetParam() == "postgresql") {
      auto c = service::pg_connect_limited(pg_base_url(), 5000);
      if (!c) return c.failure();
      return service::pg_rows(c->get(), sql, params);
    }
    sqlite3* raw = nullptr;
    sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
    const service::SqliteDb db(raw);
    return service::sqlite_rows(db.get(), sql, params);
  }
};

// A marker-like text inside a literal or a quoted name reaches the database
// as written, on both databases, and the markers outside still bind.
TEST_P(SqlDbKinds, QuotedTextKeepsItsQuestionMarks) {
  const auto got = rows("SELECT 'it''s ?1' AS \"what?2\", ?1 /* ?2 */ -- ?1\n, ?2",
                        {std::string("first"), std::int64_t{7}});
  ASSERT_TRUE(got.ok()) << got.reason();
  const std::vector<service::SqlRow> want = {{"it's ?1", "first", 7}};
  EXPECT_EQ(*got, want);
}

INSTANTIATE_TEST_SUITE_P(Stores, SqlDbKinds, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace lumora
