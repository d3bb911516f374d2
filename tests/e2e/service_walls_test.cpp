// The service's folders are walls the build holds: each folder's library
// has only its own folder and those below it on its include path. A probe
// source is compiled with the exact command the build uses for a source of
// a folder (from compile_commands.json), so an include of a folder above
// fails as it would in that folder's own code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "scratch_dir.h"
#include "test_paths.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

struct Compiled {
  int status = 0;
  std::string output;  // the compiler's messages
};

// The build's command and directory for the first source under service/FOLDER/.
std::optional<std::pair<std::string, std::string>> command_of(const std::string& folder) {
  std::ifstream in(fs::path(LUMORA_BUILD_DIR) / "compile_commands.json");
  if (!in) return std::nullopt;
  const auto db = nlohmann::json::parse(in);
  const std::string under = (fs::path(LUMORA_SOURCE_DIR) / "service" / folder).string() + "/";
  for (const auto& e : db) {
    const std::string file = e.at("file").get<std::string>();
    if (file.rfind(under, 0) == 0 && file.find('/', under.size()) == std::string::npos)
      return std::pair{e.at("command").get<std::string>(), e.at("directory").get<std::string>()};
  }
  return std::nullopt;
}

// Compiles a source holding only `#include "header"` as a source of `folder`.
Compiled compile_as(const std::string& folder, const std::string& header) {
  const auto cmd = command_of(folder);
  if (!cmd) return {-1, "no compile command for service/" + folder};
  const testing::ScratchDir scratch("lumora-walls-");
  const fs::path probe = scratch.path() / "probe.cpp";
  std::ofstream(probe) << "#include \"" << header << "\"\n";
  // The same flags, with the probe for the source, and nothing written into
  // the build tree.
  std::string c = std::regex_replace(cmd->first, std::regex(" -c [^ ]+"), " -c " + probe.string());
  c = std::regex_replace(c, std::regex(" -o [^ ]+"), " -o " + (scratch.path() / "probe.o").string());
  c = std::regex_replace(c, std::regex(" -M[FT] [^ ]+"), "");
  c = std::regex_replace(c, std::regex(" -MD"), "");
  const fs::path log = scratch.path() / "log.txt";
  Compiled r;
  r.status = std::system(
      ("cd '" + cmd->second + "' && " + c + " -fsyntax-only > '" + log.string() + "' 2>&1").c_str());
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  r.output = text.str();
  return r;
}

TEST(ServiceWalls, AFolderReachesItsOwnHeadersAndThoseBelowOnly) {
  struct Case {
    const char* folder;  // whose library's command compiles the probe
    const char* header;
    bool reachable;
  };
  const Case cases[] = {
      // rules/ is pure: only base/ below it.
      {"rules", "rules/validate.h", true},    {"rules", "base/records.h", true},
      {"rules", "store/store.h", false},      {"rules", "dashboard/dashboard.h", false},
      {"rules", "http/collector.h", false},   {"store", "rules/validate.h", true},
      {"store", "dashboard/stats.h", false},  {"dashboard", "store/store.h", true},
      {"dashboard", "http/metrics.h", false}, {"http", "dashboard/dashboard.h", true},
      {"http", "ndt7/ndt7_server.h", false},  {"ndt7", "http/listen.h", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " includes " + c.header);
    const Compiled r = compile_as(c.folder, c.header);
    if (c.reachable) {
      EXPECT_EQ(r.status, 0) << r.output;
    } else {
      EXPECT_NE(r.status, 0);
      // Refused for the path alone (gcc's words, or clang's), not for
      // anything else in the probe.
      const bool not_found =
          r.output.find(std::string(c.header) + ": No such file") != std::string::npos ||
          r.output.find("'" + std::string(c.header) + "' file not found") != std::string::npos;
      EXPECT_TRUE(not_found) << r.output;
    }
  }
}

}  // namespace
}  // namespace lumora
