// The database seam: one statement with quoted question marks gives the
// same rows on both databases, and every kind of value goes in and comes
// back as it was.
#include "store/db.h"

#include <cmath>

#include <gtest/gtest.h>

#include "service_testkit.h"

namespace lumora {
namespace {

using namespace lumora::testkit;

class DbKinds : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql" && pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  }
  // The statement's rows on the database of this instance.
  service::SqlRows rows(const std::string& sql, const std::vector<service::SqlParam>& params) {
    auto c = open();
    if (!c) return c.failure();
    return service::db_rows(*c, sql, params);
  }
  lumora::Result<service::DbConn> open() {
    service::DbOptions o;
    o.statement_timeout_ms = 5000;
    if (GetParam() == "postgresql") return service::db_open({true, pg_base_url()}, o);
    return service::db_open({false, ":memory:"}, o);
  }
};

// A marker-like text inside a literal or a quoted name reaches the database
// as written, on both databases, and the markers outside still bind.
TEST_P(DbKinds, QuotedTextKeepsItsQuestionMarks) {
  const auto got = rows("SELECT 'it''s ?1' AS \"what?2\", ?1 /* ?2 */ -- ?1\n, ?2",
                        {std::string("first"), std::int64_t{7}});
  ASSERT_TRUE(got.ok()) << got.reason();
  const std::vector<service::SqlRow> want = {{"it's ?1", "first", 7}};
  EXPECT_EQ(*got, want);
}

// Each kind of parameter, bound once and kept prepared, comes back as it
// went in: NULL, integers at their limits, doubles in their shortest form,
// text with a quote and bytes with a zero and a high byte.
TEST_P(DbKinds, ValuesComeBackAsTheyWent) {
  auto c = open();
  ASSERT_TRUE(c.ok()) << c.reason();
  const std::string bytes("\x00\xff\x01'", 4);
  const std::vector<service::SqlParam> params = {
      std::monostate{}, std::int64_t{INT64_MIN}, std::int64_t{INT64_MAX}, 0.1,
      1e-300,           std::string("it's"),     service::SqlBlob{bytes}};
  const std::string sql =
      "SELECT CAST(?1 AS TEXT), CAST(?2 AS BIGINT), CAST(?3 AS BIGINT), ?4, ?5, CAST(?6 AS TEXT), ?7";
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "kept" : "once");
    std::vector<service::DbValue> got;
    std::vector<std::string> text;
    const auto ran = service::db_run(
        *c, sql, params,
        [&](const service::DbRow& row) -> lumora::Status {
          got = row;
          for (const auto& v : row) text.emplace_back(service::db_text(v));
          return lumora::Done{};
        },
        pass == 1);
    ASSERT_TRUE(ran.ok()) << ran.reason();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_TRUE(service::db_null(got[0]));
    EXPECT_EQ(service::db_int(got[1]), INT64_MIN);
    EXPECT_EQ(service::db_int(got[2]), INT64_MAX);
    EXPECT_EQ(service::db_real(got[3]), 0.1);
    EXPECT_EQ(service::db_real(got[4]), 1e-300);
    EXPECT_EQ(text[5], "it's");
    EXPECT_EQ(text[6], bytes);
  }
}

// What the database computes comes back as its text reads: a decimal sum
// or average (PostgreSQL's numeric) as the double its digits give, the
// smaller integers and a truth value.
TEST_P(DbKinds, ComputedValuesReadAsTheirText) {
  struct Case {
    const char* sql;
    double want;
  };
  for (const Case& c : {Case{"SELECT SUM(x) FROM (SELECT CAST(123456789012 AS BIGINT) AS x) t", 123456789012.0},
                        Case{"SELECT CAST(0 AS NUMERIC)", 0.0},
                        Case{"SELECT CAST('-0.05' AS NUMERIC)", -0.05},
                        Case{"SELECT CAST('12345.678' AS NUMERIC)", 12345.678},
                        Case{"SELECT CAST('0.000000001' AS NUMERIC)", 1e-9},
                        Case{"SELECT CAST('100000000' AS NUMERIC)", 1e8},
                        Case{"SELECT AVG(x) FROM (SELECT 1 AS x UNION ALL SELECT 2 UNION ALL SELECT 2) t", 5.0 / 3},
                        Case{"SELECT CAST(-7 AS SMALLINT)", -7.0},
                        Case{"SELECT CAST(-70000 AS INTEGER)", -70000.0}}) {
    SCOPED_TRACE(c.sql);
    const auto got = rows(c.sql, {});
    ASSERT_TRUE(got.ok()) << got.reason();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_NEAR((*got)[0][0].get<double>(), c.want, std::abs(c.want) * 1e-15);
  }
  const auto truth = rows("SELECT 1 = 1, 1 = 2", {});
  ASSERT_TRUE(truth.ok()) << truth.reason();
  if (GetParam() == "postgresql") {
    EXPECT_EQ(*truth, (std::vector<service::SqlRow>{{"t", "f"}}));
  }
}

// What a failure asks of its caller: a statement that cannot run fails
// again if run again; the connection stays usable.
TEST_P(DbKinds, AFailedStatementLeavesTheConnectionUsable) {
  auto c = open();
  ASSERT_TRUE(c.ok()) << c.reason();
  const auto bad = service::db_run(*c, "SELECT no_such_column FROM no_such_table");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(c->fault, service::DbFault::fail);
  EXPECT_TRUE(c->ops->healthy(*c));
  const auto again = service::db_rows(*c, "SELECT 1");
  ASSERT_TRUE(again.ok()) << again.reason();
  EXPECT_EQ(*again, (std::vector<service::SqlRow>{{1}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, DbKinds, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace lumora
