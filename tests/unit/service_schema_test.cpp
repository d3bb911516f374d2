// The one list of migrations: each dialect's text has every marker filled
// in and none of the other dialect's words.
#include <gtest/gtest.h>

#include "store/schema.h"

namespace lumora::service {
namespace {

TEST(Schema, EachDialectGetsItsOwnWordsAndNoMarker) {
  const struct {
    SqlDialect dialect;
    std::vector<std::string> foreign;  // words of the other dialect
  } cases[] = {
      {SqlDialect::Sqlite, {"BIGINT", "BIGSERIAL", "DOUBLE PRECISION", "BYTEA", "extract(", "sha256("}},
      {SqlDialect::Postgres, {"WITHOUT ROWID", "BLOB", " REAL", "strftime(", "lumora_vote_pseudonym("}},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < SCHEMA_VERSION; ++i) {
      const std::string sql = migration_sql(c.dialect, i);
      SCOPED_TRACE(sql);
      EXPECT_EQ(sql.find('{'), std::string::npos) << "migration " << i;
      EXPECT_EQ(sql.find('}'), std::string::npos) << "migration " << i;
      for (const auto& w : c.foreign) EXPECT_EQ(sql.find(w), std::string::npos) << w << " in migration " << i;
    }
  }
  EXPECT_NE(migration_sql(SqlDialect::Sqlite, 0).find("id INTEGER PRIMARY KEY,"), std::string::npos);
  EXPECT_NE(migration_sql(SqlDialect::Postgres, 0).find("id BIGSERIAL PRIMARY KEY,"), std::string::npos);
}

}  // namespace
}  // namespace lumora::service
