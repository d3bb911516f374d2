// The controller's inventory file read into the access points' names: the
// CSV forms controllers write, the rows refused with their lines, the whole
// file refused when it cannot be used, and the lookup of an exact BSSID
// before a radio's base address.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rules/ap_inventory.h"
#include "rules/settings.h"

namespace lumora::service {
namespace {

struct Seen {
  std::string bssid;
  // The name, building and floor found, or nullopt: not in the inventory.
  std::optional<AccessPointName> found;
};

struct Case {
  const char* what;
  std::string text;
  std::vector<Seen> lookups;
  // Lines refused, each with a part of its reason.
  std::vector<std::pair<std::size_t, std::string>> refused;
  std::size_t rows = 0;
};

TEST(ApInventory, ReadsWhatControllersExportAndRefusesBadRowsByLine) {
  const std::vector<Case> cases = {
      {"plain LF, every column",
       "bssid,name,building,floor\n"
       "00:11:22:33:44:01,AP-LIB-101,Main Library,1\n"
       "00:11:22:33:44:11,AP-LIB-201,Main Library,2\n",
       {{"00:11:22:33:44:01", AccessPointName{"AP-LIB-101", "Main Library", "1"}},
        {"00:11:22:33:44:11", AccessPointName{"AP-LIB-201", "Main Library", "2"}},
        {"00:11:22:33:45:01", std::nullopt}},
       {},
       2},
      {"CRLF, a byte order mark, column names in any case and order, other columns ignored",
       "\xEF\xBB\xBF"
       "Floor,Model, NAME ,MAC,Serial\r\n"
       "3,AP-515,Lab 3.14,AA-BB-CC-00-00-10,CNX123\r\n"
       "\r\n"
       "G,AP-515,Foyer,aabb.cc00.0120,CNX124\r\n",
       {{"aa:bb:cc:00:00:10", AccessPointName{"Lab 3.14", "", "3"}},
        {"AA:BB:CC:00:01:20", AccessPointName{"Foyer", "", "G"}}},
       {},
       2},
      {"RFC 4180 quoting: commas, doubled quotes and a line break inside fields",
       "bssid,name,building,floor\n"
       "\"00:11:22:33:44:01\",\"Hall, east wing\",\"Old \"\"Main\"\"\",\"2\"\n"
       "00:11:22:33:44:21,\"two\nlines\",,\n"
       "00:11:22:33:44:31,after the break,,\n",
       {{"00:11:22:33:44:01", AccessPointName{"Hall, east wing", "Old \"Main\"", "2"}},
        {"00:11:22:33:44:21", std::nullopt},
        {"00:11:22:33:44:31", AccessPointName{"after the break", "", ""}}},
       {{3, "name: holds a control character"}},
       3},
      {"bad BSSIDs and empty names refused by line, the rest kept",
       "bssid,name\n"
       "00:11:22:33:44:01,good\n"
       "00:11:22:33:44,short\n"
       "00:11:22:33:44:zz,not hex\n"
       "01:00:5e:00:00:01,multicast\n"
       "ff:ff:ff:ff:ff:ff,broadcast\n"
       "00:00:00:00:00:00,zero\n"
       "00:11:22:33:44:21,\n"
       "00:11:22:33:44:31,  \n"
       "00:11:22:33:44:41,also good\n",
       {{"00:11:22:33:44:01", AccessPointName{"good", "", ""}},
        {"00:11:22:33:44:41", AccessPointName{"also good", "", ""}},
        {"not a bssid", std::nullopt}},
       {{3, "bssid: must be six hex octets"},
        {4, "bssid: must be six hex octets"},
        {5, "multicast"},
        {6, "broadcast"},
        {7, "all-zero"},
        {8, "name: empty"},
        {9, "name: empty"}},
       9},
      {"rows with too few or too many fields; empty trailing cells are fine",
       "bssid,name,building\n"
       "00:11:22:33:44:01,Lab\n"
       "00:11:22:33:44:11,Lab 2,Main,2nd floor\n"
       "00:11:22:33:44:21,Lab 3,Main,,\n",
       {{"00:11:22:33:44:21", AccessPointName{"Lab 3", "Main", ""}}, {"00:11:22:33:44:01", std::nullopt}},
       {{2, "has 2 fields where the header has 3"}, {3, "a comma inside a field needs the field in quotes"}},
       3},
      {"blank lines, blank cells and too many fields",
       "bssid,name\n"
       "   \n"
       ",,,\n"
       "00:11:22:33:01:01 , \"Lab 1\" \n"
       "00:11:22:33:02:01,Lab 2" +
           std::string(INVENTORY_MAX_COLUMNS, ',') +
           "x\n"
           "00:11:22:33:03:01\n",
       {{"00:11:22:33:01:01", AccessPointName{"Lab 1", "", ""}}, {"00:11:22:33:02:01", std::nullopt}},
       {{5, "more than 100 fields"}, {6, "has 1 field where the header has 2"}},
       3},
      {"bad quoting refused on its own line; an unclosed quote ends the file",
       "bssid,name\n"
       "00:11:22:33:44:01,\"Lab\" 1\n"
       "00:11:22:33:44:11,Lab 2\n"
       "00:11:22:33:44:21,\"never closed\n"
       "00:11:22:33:44:31,swallowed\n",
       {{"00:11:22:33:44:11", AccessPointName{"Lab 2", "", ""}}, {"00:11:22:33:44:31", std::nullopt}},
       {{2, "goes on after its closing quote"}, {4, "a quoted field is not closed"}},
       3},
      {"duplicate rows: the first kept, the repeat and the conflict refused",
       "bssid,name\n"
       "00:11:22:33:44:01,First\n"
       "00:11:22:33:44:01,First\n"
       "00:11:22:33:44:01,Second\n",
       {{"00:11:22:33:44:01", AccessPointName{"First", "", ""}}},
       {{3, "repeats line 2"}, {4, "is already on line 2 as \"First\"; that row is kept"}},
       3},
      {"a base address covers its radio's BSSIDs; an exact BSSID wins over it",
       "bssid,name,floor\n"
       "00:11:22:33:44:00,Radio base,1\n"
       "00:11:22:33:44:05,Exact row,4\n"
       "00:11:22:33:66:05,Not a base,2\n",
       {{"00:11:22:33:44:00", AccessPointName{"Radio base", "", "1"}},
        {"00:11:22:33:44:07", AccessPointName{"Radio base", "", "1"}},
        {"00:11:22:33:44:ff", AccessPointName{"Radio base", "", "1"}},
        {"00:11:22:33:44:05", AccessPointName{"Exact row", "", "4"}},
        {"00:11:22:33:45:00", std::nullopt},
        {"00:11:22:33:66:05", AccessPointName{"Not a base", "", "2"}},
        {"00:11:22:33:66:06", std::nullopt}},
       {},
       3},
      {"two bases of one access point agree; two bases of different ones cover nothing",
       "bssid,name,floor\n"
       "00:11:22:33:44:10,AP-1,2\n"
       "00:11:22:33:44:11,AP-1,2\n"
       "00:11:22:33:44:20,AP-1,2\n"
       "00:11:22:33:55:10,AP-2,3\n"
       "00:11:22:33:55:20,AP-3,3\n"
       "00:11:22:33:55:30,AP-2,3\n",
       {{"00:11:22:33:44:1f", AccessPointName{"AP-1", "", "2"}},
        {"00:11:22:33:44:33", AccessPointName{"AP-1", "", "2"}},
        {"00:11:22:33:55:10", AccessPointName{"AP-2", "", "3"}},
        {"00:11:22:33:55:20", AccessPointName{"AP-3", "", "3"}},
        {"00:11:22:33:55:30", AccessPointName{"AP-2", "", "3"}},
        {"00:11:22:33:55:21", std::nullopt},
        {"00:11:22:33:55:01", std::nullopt}},
       {{6,
         "00:11:22:33:55:20 and line 5's 00:11:22:33:55:10 are base addresses with the same first five "
         "octets (00:11:22:33:55:xx) naming different access points"}},
       6},
      {"fields beyond their length, and text that is not UTF-8",
       "bssid,name,floor\n"
       "00:11:22:33:44:01," +
           std::string(INVENTORY_MAX_FIELD_BYTES + 1, 'x') +
           ",1\n"
           "00:11:22:33:44:11," +
           std::string(INVENTORY_MAX_FIELD_BYTES, 'y') +
           ",1\n"
           "00:11:22:33:44:21,Caf\xe9,1\n"
           "00:11:22:33:44:31,Caf\xc3\xa9,\x01\n"
           "00:11:22:33:44:41,\xc3\x98rsted Hall,1\n",
       {{"00:11:22:33:44:11", AccessPointName{std::string(INVENTORY_MAX_FIELD_BYTES, 'y'), "", "1"}},
        {"00:11:22:33:44:41", AccessPointName{"\xc3\x98rsted Hall", "", "1"}}},
       {{2, "name: longer than 200 bytes"},
        {4, "name: is not UTF-8 text"},
        {5, "floor: holds a control character"}},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = parse_ap_inventory(c.text);
    ASSERT_TRUE(read.ok()) << read.reason();
    EXPECT_EQ(read->rows, c.rows);
    for (const Seen& s : c.lookups) {
      const AccessPointName* got = find_access_point(read->inventory, s.bssid);
      if (!s.found) {
        EXPECT_EQ(got, nullptr) << s.bssid << " named " << got->name;
        continue;
      }
      ASSERT_NE(got, nullptr) << s.bssid;
      EXPECT_EQ(got->name, s.found->name) << s.bssid;
      EXPECT_EQ(got->building, s.found->building) << s.bssid;
      EXPECT_EQ(got->floor, s.found->floor) << s.bssid;
    }
    ASSERT_EQ(read->refused.size(), c.refused.size());
    for (std::size_t i = 0; i < c.refused.size(); ++i) {
      EXPECT_EQ(read->refused[i].line, c.refused[i].first) << read->refused[i].reason;
      EXPECT_NE(read->refused[i].reason.find(c.refused[i].second), std::string::npos)
          << "line " << read->refused[i].line << ": " << read->refused[i].reason;
    }
  }
}

TEST(ApInventory, AFileWithoutAUsableHeaderOrBeyondItsBoundsIsRefusedWhole) {
  std::string many = "bssid,name\n";
  for (std::size_t i = 0; i <= INVENTORY_MAX_ROWS; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "02:00:%02zx:%02zx:%02zx:01,AP %zu\n", i >> 16 & 0xFF, i >> 8 & 0xFF,
                  i & 0xFF, i);
    many += line;
  }
  const std::pair<std::string, std::string> cases[] = {
      {"", "the file is empty"},
      {"\n\r\n\n", "the file is empty"},
      {"name,building\n00:11:22:33:44:01,Lab\n", "must name the columns bssid (or mac) and name"},
      {"bssid;name\n00:11:22:33:44:01;Lab\n", "it names \"bssid;name\""},
      {"bssid,name,Name\n", "names the column name twice (columns 2 and 3)"},
      {"\"bssid,name\n00:11:22:33:44:01,Lab\n", "line 1, the header row: a quoted field is not closed"},
      {std::string(INVENTORY_MAX_BYTES + 1, '\n'), "larger than 32 MiB"},
      {many, "more than 100000 rows (line 100002)"},
  };
  for (const auto& [text, why] : cases) {
    const auto read = parse_ap_inventory(text);
    ASSERT_FALSE(read.ok()) << text.substr(0, 60);
    EXPECT_NE(read.reason().find(why), std::string::npos) << read.reason();
  }
  // One row fewer is the most a file may hold.
  many.resize(many.rfind("02:00"));
  const auto full = parse_ap_inventory(many);
  ASSERT_TRUE(full.ok()) << full.reason();
  EXPECT_EQ(full->rows, INVENTORY_MAX_ROWS);
  EXPECT_TRUE(full->refused.empty()) << full->refused.front().reason;
  ASSERT_NE(find_access_point(full->inventory, "02:00:01:86:9f:01"), nullptr);
  EXPECT_EQ(find_access_point(full->inventory, "02:00:01:86:9f:01")->name, "AP 99999");
}

TEST(ApInventory, BssidFormsAreOneAddress) {
  const std::pair<const char*, bool> cases[] = {
      {"aa:bb:cc:dd:ee:0f", true}, {"AA-BB-CC-DD-EE-0F", true},  {"aabb.ccdd.ee0f", true},
      {"AABBCCDDEE0F", true},      {"aa:bb:cc:dd:ee-0f", false}, {"aa:bb:cc:dd:ee:0", false},
      {"aabb.ccdd:ee0f", false},   {"aabbccddee0g", false},      {" aa:bb:cc:dd:ee:0f", false},
  };
  for (const auto& [text, ok] : cases) {
    const auto v = inventory_bssid(text);
    EXPECT_EQ(v.has_value(), ok) << text;
    if (ok) {
      EXPECT_EQ(*v, 0xaabbccddee0full) << text;
    }
  }
}

// --access-points-file needs the dashboard that shows the names; the check
// interval (a test's setting, not in --help) is bounded.
TEST(ApInventory, TheSettingsNameTheFileForTheDashboard) {
  const std::vector<std::string> base = {"--secret-file", "/s", "--dashboard-password-file", "/pw"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), base.begin(), base.end());
    return parse_settings(more);
  };
  const auto given = with({"--access-points-file", "/etc/aps.csv", "--access-points-check-ms", "50"});
  ASSERT_TRUE(given.ok()) << given.reason();
  EXPECT_EQ(std::get<ServerSettings>(*given).access_points_file, "/etc/aps.csv");
  EXPECT_EQ(std::get<ServerSettings>(*given).access_points_check, std::chrono::milliseconds(50));
  const auto plain = with({});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(std::get<ServerSettings>(*plain).access_points_file, "");
  EXPECT_EQ(std::get<ServerSettings>(*plain).access_points_check, std::chrono::minutes(1));
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--secret-file", "/s", "--access-points-file", "/etc/aps.csv"},
       "--access-points-file needs the dashboard: --dashboard-password-file"},
      {{"--secret-file", "/s", "--dashboard-password-file", "/pw", "--access-points-file", ""},
       "bad value for --access-points-file"},
      {{"--secret-file", "/s", "--dashboard-password-file", "/pw", "--access-points-check-ms", "5"},
       "must be a whole number from 10 to 3600000"},
  };
  for (const auto& [args, why] : refused) {
    const auto r = parse_settings(args);
    ASSERT_FALSE(r.ok()) << why;
    EXPECT_NE(r.reason().find(why), std::string::npos) << r.reason();
  }
  EXPECT_NE(std::string(HELP_TEXT).find("--access-points-file FILE"), std::string::npos);
  EXPECT_EQ(std::string(HELP_TEXT).find("--access-points-check-ms"), std::string::npos);
}

}  // namespace
}  // namespace lumora::service
