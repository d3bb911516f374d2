// Command-line settings of lumora-server.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "rules/collector_options.h"
#include "result.h"

namespace lumora::service {

struct ServerSettings {
  CollectorOptions collector;  // secret filled from secret_file at start
  std::string database = "sqlite:lumora.db";
  std::string secret_file;
  std::string dashboard_password_file;  // empty: no dashboard
  bool ndt7 = true;
  unsigned short ndt7_port = 4443;
  double ndt7_seconds = 10;
  std::size_t ndt7_max_tests = 4;
  double ndt7_starts_per_minute = 6;
  bool campus_given = false;  // --campus-net named the campus's own networks
  unsigned threads = 2;
  std::size_t queue_size = 20000;
  std::size_t batch_max = 2000;
  std::chrono::milliseconds shutdown_grace{10000};
  long retention_days = 400;                  // raw measurements; 0 keeps them forever
  std::vector<std::string> dashboard_groups;  // with a group header: groups allowed in
  std::string metrics_listen;                 // ADDR:PORT of GET /metrics; empty: no metrics
  // The controller's inventory of access points (empty: none), and how
  // often it is looked at for a change.
  std::string access_points_file;
  std::chrono::milliseconds access_points_check{60000};
  // The SQLite database's disk reserve (DATABASE.reserve); 0: none.
  std::uint64_t disk_reserve_bytes = std::uint64_t{8} * 1024 * 1024;
};

struct ShowHelp {};
struct ShowVersion {};
using ParsedSettings = std::variant<ServerSettings, ShowHelp, ShowVersion>;

// Parses argv (without argv[0]); a refusal names the argument and the rule
// it breaks.
Result<ParsedSettings> parse_settings(const std::vector<std::string>& args);

// The text printed by --help.
extern const char* const HELP_TEXT;

}  // namespace lumora::service
