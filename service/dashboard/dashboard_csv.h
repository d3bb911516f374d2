// The dashboard's tables as CSV (RFC 4180), for campus IT's spreadsheets and
// reports: the same rows as the JSON views, one table per file.
//
//   /dashboard/api/buildings.csv?range=&tz=&search=   the buildings table
//   /dashboard/api/building.csv?name=&range=&tz=&table=daily|access_points
//   /dashboard/api/campus.csv?range=&tz=&table=standards|worst_access_points|
//                                              worst_loaded_access_points|daily
//   /dashboard/api/diagnosis.csv?range=&tz=       the verdict on each access point
//
// Columns are the JSON members of the rows, in a fixed order, under their
// JSON names; a missing or null member is an empty cell; times (last_run,
// confirmed_at) are UTC in ISO 8601; a building's adapter standards, an
// access point's votes and its causes are "name: count" (a cause's share)
// joined by "; ", its worst hours "8; 9; 14". An access point's row has its
// name and floor from the campus's inventory beside its bssid (empty cells
// when the inventory does not name it). Lines end in CRLF.
// A text cell that begins with =, +, -, @, a tab or a carriage return gets a
// leading apostrophe, so a spreadsheet shows it as text instead of running
// it as a formula (a building or access point name comes from students).
// Text that is not valid UTF-8 has each bad byte replaced by U+FFFD.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "result.h"

namespace lumora::service {

// The table a .csv path names: `endpoint` is "buildings", "building" or
// "campus"; `table` the table= parameter (empty: the endpoint's first
// table). A failure says which tables there are.
struct CsvTable {
  std::string endpoint;
  std::string table;
};
Result<CsvTable> csv_table(std::string_view endpoint, std::string_view table);

// The CSV text of `t` from the endpoint's JSON view. `search` keeps, for the
// buildings table, only the names that contain it, ignoring ASCII case, as
// the page's search box does.
std::string view_csv(const CsvTable& t, const nlohmann::json& view, std::string_view search = {});

// One cell: quoted when it holds a quote, comma, CR or LF (quotes doubled).
// `text` cells are neutralised as above; numbers are not (a latency rise or
// a signal level may be negative).
std::string csv_cell(std::string_view value, bool text);

// A file name for the download, e.g. "lumora-campus-standards-7d.csv"; a
// building's tables carry its name, e.g.
// "lumora-building-access-points-main-library-7d.csv". The name is ASCII
// letters, digits and hyphens only, so it is safe in a header whatever the
// building is called: each run of other characters becomes one hyphen,
// letters are lower-cased and the building's part is at most 60 bytes; a
// name with no ASCII letter or digit is named by 8 hex digits of its hash.
std::string csv_file_name(const CsvTable& t, std::string_view range, std::string_view building = {});

}  // namespace lumora::service
