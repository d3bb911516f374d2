// The database seam's PostgreSQL text: ?N markers written as $N outside
// quoted text and comments.
#include "store/db.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(DbMarkers, OnlyMarkersOutsideQuotesAndCommentsAreRewritten) {
  struct Case {
    const char* sql;
    const char* pg;
  };
  const Case cases[] = {
      {"SELECT ?1, ?2 FROM t WHERE a = ?10", "SELECT $1, $2 FROM t WHERE a = $10"},
      {"SELECT 'why?1' || ?1", "SELECT 'why?1' || $1"},
      {"SELECT 'it''s ?1' || ?2", "SELECT 'it''s ?1' || $2"},
      {"SELECT '''' || ?1 || ''''", "SELECT '''' || $1 || ''''"},
      {"SELECT E'it\\'s ?1', ?2", "SELECT E'it\\'s ?1', $2"},
      {"SELECT e'\\\\', ?1", "SELECT e'\\\\', $1"},
      {"SELECT name'?1', ?2", "SELECT name'?1', $2"},
      {"SELECT \"col?1\" FROM t WHERE x = ?1", "SELECT \"col?1\" FROM t WHERE x = $1"},
      {"SELECT \"a\"\"?1\", ?1", "SELECT \"a\"\"?1\", $1"},
      {"SELECT ?1 -- ?2 here\nFROM t WHERE b = ?2", "SELECT $1 -- ?2 here\nFROM t WHERE b = $2"},
      {"SELECT ?1 /* ?2 /* ?3 */ ?4 */ , ?5", "SELECT $1 /* ?2 /* ?3 */ ?4 */ , $5"},
      {"SELECT a - ?1, b / ?2", "SELECT a - $1, b / $2"},
      {"SELECT data ? 'key'", "SELECT data ? 'key'"},
      {"SELECT 'unclosed ?1", "SELECT 'unclosed ?1"},
      {"SELECT ?1 /* unclosed ?2", "SELECT $1 /* unclosed ?2"},
      {"?1", "$1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(service::pg_markers(c.sql), c.pg) << c.sql;
}

}  // namespace
}  // namespace lumora
