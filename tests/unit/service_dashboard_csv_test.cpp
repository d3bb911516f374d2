// The dashboard's CSV export as pure functions: cell quoting and formula
// neutralising, the tables a path may name, and a view's rows as CSV.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "dashboard/dashboard_csv.h"

namespace lumora::service {
namespace {

TEST(DashboardCsv, CellsAreQuotedAndFormulasNeutralised) {
  const struct {
    std::string value;
    bool text;
    std::string cell;
  } cases[] = {
      {"Main Library", true, "Main Library"},
      {"", true, ""},
      {"Hall, North", true, "\"Hall, North\""},
      {"The \"Annex\"", true, "\"The \"\"Annex\"\"\""},
      {"two\r\nlines", true, "\"two\r\nlines\""},
      {"one\nline", true, "\"one\nline\""},
      {"=HYPERLINK(\"http://x\")", true, "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1 Annex", true, "'+1 Annex"},
      {"-Old Wing", true, "'-Old Wing"},
      {"@Lab", true, "'@Lab"},
      {"\tTab", true, "'\tTab"},
      {"\rCR", true, "\"'\rCR\""},
      {"Zürich Halle", true, "Zürich Halle"},
      {"a=b", true, "a=b"},
      // Numbers are ours, and may be negative: never touched.
      {"-12.5", false, "-12.5"},
      {"42", false, "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_cell(c.value, c.text), c.cell) << c.value;
}

TEST(DashboardCsv, TablesOfEachView) {
  const struct {
    const char* endpoint;
    const char* table;
    const char* chosen;  // nullptr: refused
    const char* file;
  } cases[] = {
      {"buildings", "", "buildings", "lumora-buildings-7d.csv"},
      {"buildings", "buildings", "buildings", "lumora-buildings-7d.csv"},
      {"building", "", "daily", "lumora-building-daily-7d.csv"},
      {"building", "access_points", "access_points", "lumora-building-access-points-7d.csv"},
      {"campus", "", "standards", "lumora-campus-standards-7d.csv"},
      {"campus", "worst_access_points", "worst_access_points", "lumora-campus-worst-access-points-7d.csv"},
      {"campus", "worst_loaded_access_points", "worst_loaded_access_points", nullptr},
      {"campus", "daily", "daily", nullptr},
      {"campus", "access_points", nullptr, nullptr},
      {"building", "standards", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto t = csv_table(c.endpoint, c.table);
    if (!c.chosen) {
      ASSERT_FALSE(t.ok()) << c.endpoint << " " << c.table;
      EXPECT_NE(t.reason().find("table: must be one of"), std::string::npos) << t.reason();
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.endpoint << " " << c.table << ": " << t.reason();
    EXPECT_EQ(t->table, c.chosen);
    if (c.file) {
      EXPECT_EQ(csv_file_name(*t, "7d"), c.file);
    }
  }
  // A building's tables carry its name, safe for a header whatever it is.
  const struct {
    const char* building;
    const char* file;
  } named[] = {
      {"Main Library", "lumora-building-access-points-main-library-7d.csv"},
      {"  Zürich Halle, \"Süd\"\r\n", "lumora-building-access-points-z-rich-halle-s-d-7d.csv"},
      {"=HYPERLINK(\"x\")", "lumora-building-access-points-hyperlink-x-7d.csv"},
      {"\xe6\x9d\xb1\xe9\xa4\xa8", nullptr},  // no ASCII letter: a hash
      {"\xe8\xa5\xbf\xe9\xa4\xa8", nullptr},
  };
  const auto aps = *csv_table("building", "access_points");
  std::set<std::string> seen;
  for (const auto& n : named) {
    const std::string file = csv_file_name(aps, "7d", n.building);
    if (n.file) {
      EXPECT_EQ(file, n.file);
    }
    EXPECT_EQ(file.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-."), std::string::npos) << file;
    EXPECT_TRUE(seen.insert(file).second) << "two buildings, one file name: " << file;
  }
  EXPECT_EQ(csv_file_name(aps, "7d", std::string(300, 'a')).size(),
            std::string("lumora-building-access-points--7d.csv").size() + 60);
  EXPECT_EQ(csv_table("campus", "x\"y").reason(),
            "table: must be one of standards, worst_access_points, worst_loaded_access_points, daily; "
            "received \"x\"y\"");
}

// A building's reply as the service sends it (two access points, one with
// votes and its name and floor from the inventory, nulls where nothing was
// measured or named, a name that is not UTF-8).
TEST(DashboardCsv, RowsOfAView) {
  const auto view = nlohmann::json::parse(R"({
    "summary": {"name": "Main Library", "runs": 3},
    "daily": [{"day": "2024-03-04", "runs": 2, "p10": 20.5, "p25": 30, "median": 45.25, "p75": 60, "p90": 70},
              {"day": "2024-03-05", "runs": 1, "p10": null, "p25": null, "median": 65, "p75": null, "p90": null}],
    "access_points": [
      {"bssid": "00:11:22:33:44:01", "name": "LIB-AP-1, east", "floor": "-1", "runs": 2,
       "median_score": 35, "median_score_grade": "D", "last_run": 1709650800000,
       "registry_building": "Main Library", "confirmed_at": 1709564400000,
       "votes": [{"building": "Main Library", "votes": 3}, {"building": "=cmd", "votes": 1}],
       "median_download_latency_loaded": 70, "download_latency_increase": -2.5,
       "median_upload_latency_loaded": null, "upload_latency_increase": null, "median_signal": 45,
       "median_signal_dbm": -61.5, "band": "5 GHz", "channel_width_mhz": 80, "median_rx_rate_mbps": 866.7},
      {"bssid": "00:11:22:33:44:02", "name": null, "floor": null, "runs": 1, "median_score": null,
       "last_run": null, "registry_building": null, "confirmed_at": null, "votes": []}]
  })");
  EXPECT_EQ(view_csv(*csv_table("building", "daily"), view),
            "day,runs,p10,p25,median,p75,p90\r\n"
            "2024-03-04,2,20.5,30,45.3,60,70\r\n"
            "2024-03-05,1,,,65,,\r\n");
  EXPECT_EQ(view_csv(*csv_table("building", "access_points"), view),
            "bssid,name,floor,runs,median_score,median_score_grade,median_download_latency_loaded,"
            "download_latency_increase,median_upload_latency_loaded,upload_latency_increase,"
            "median_signal,median_signal_dbm,band,channel_width_mhz,median_rx_rate_mbps,last_run,"
            "registry_building,confirmed_at,votes\r\n"
            "00:11:22:33:44:01,\"LIB-AP-1, east\",'-1,2,35,D,70,-2.5,,,45,-62,5 GHz,80,866.7,"
            "2024-03-05T15:00:00Z,Main Library,"
            "2024-03-04T15:00:00Z,Main Library: 3; =cmd: 1\r\n"
            "00:11:22:33:44:02,,,1,,,,,,,,,,,,,,,\r\n");

  const auto buildings = nlohmann::json::parse(R"({"buildings": [
      {"name": "Main Library", "listed": true, "runs": 5, "standards": [{"standard": "Wi-Fi 6", "runs": 4},
       {"standard": "Wi-Fi 5", "runs": 1}]},
      {"name": "Science Hall", "listed": true, "runs": 0, "standards": []},
      {"name": "-1 Basement", "listed": false, "runs": 1}]})");
  const std::string head =
      "name,listed,runs,median_score,median_score_grade,p10_score,p10_score_grade,median_download,"
      "median_upload,median_latency,median_download_latency_loaded,download_latency_increase,"
      "median_upload_latency_loaded,upload_latency_increase,median_signal,poor_share,standards,last_run\r\n";
  const auto t = *csv_table("buildings", "");
  EXPECT_EQ(view_csv(t, buildings),
            head + "Main Library,true,5,,,,,,,,,,,,,,Wi-Fi 6: 4; Wi-Fi 5: 1,\r\n" +
                "Science Hall,true,0,,,,,,,,,,,,,,,\r\n'-1 Basement,false,1,,,,,,,,,,,,,,,\r\n");
  // The search box's filter: a part of the name, any ASCII case, blanks trimmed.
  EXPECT_EQ(view_csv(t, buildings, " LIBR "),
            head + "Main Library,true,5,,,,,,,,,,,,,,Wi-Fi 6: 4; Wi-Fi 5: 1,\r\n");
  EXPECT_EQ(view_csv(t, buildings, "nowhere"), head);
  // A name that is not UTF-8 comes out as valid UTF-8.
  const auto bad = nlohmann::json{{"buildings", {{{"name", std::string("Hall \xff")}, {"runs", 1}}}}};
  EXPECT_NE(view_csv(t, bad).find("Hall \xEF\xBF\xBD,"), std::string::npos);
}

}  // namespace
}  // namespace lumora::service
