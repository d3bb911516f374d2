// The settings file of lumora-server --settings-file: the same KEY=value
// text the systemd unit reads, turned into the arguments the unit's command
// line would get, and the command line's settings after the file's.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rules/settings_file.h"
#include "test_paths.h"

namespace lumora::service {
namespace {

using Words = std::vector<std::string>;

struct FileCase {
  const char* what;
  std::string text;
  Words args;
};

TEST(SettingsFile, ReadsTheFileAsTheUnitsCommandLineGetsIt) {
  const FileCase cases[] = {
      {"the shipped form",
       "LUMORA_DATABASE=sqlite:/var/lib/lumora/lumora.db\nLUMORA_OPTIONS=--listen 127.0.0.1 --port 8443\n",
       {"--database", "sqlite:/var/lib/lumora/lumora.db", "--listen", "127.0.0.1", "--port", "8443"}},
      {"comments, blank lines, indented comments and ; comments",
       "# a comment\n\n   # indented\n; another\n\t\nLUMORA_OPTIONS=--quiet\n",
       {"--quiet"}},
      {"options split at runs of blanks and tabs",
       "LUMORA_OPTIONS=  --listen   ::\t--port 8443  \n",
       {"--listen", "::", "--port", "8443"}},
      {"blanks around the key and the =", "  LUMORA_OPTIONS = --quiet\n", {"--quiet"}},
      {"double quotes stripped, the words inside still split",
       "LUMORA_OPTIONS=\"--campus-net 192.0.2.0/22 --quiet\"\n",
       {"--campus-net", "192.0.2.0/22", "--quiet"}},
      {"single quotes stripped",
       "LUMORA_DATABASE='postgresql://lumora@/lumora?host=/var/run/postgresql'\n",
       {"--database", "postgresql://lumora@/lumora?host=/var/run/postgresql"}},
      {"the database is one word, blanks and all",
       "LUMORA_DATABASE=\"sqlite:/srv/wifi data/lumora.db\"\n",
       {"--database", "sqlite:/srv/wifi data/lumora.db"}},
      {"escapes in double quotes",
       "LUMORA_DATABASE=\"sqlite:/a\\\"b\\\\c\\$d\\x\"\n",
       {"--database", "sqlite:/a\"b\\c$d\\x"}},
      {"a line ending in a backslash goes on",
       "LUMORA_OPTIONS=--listen :: \\\n  --port 8443\n",
       {"--listen", "::", "--port", "8443"}},
      {"a continued line inside quotes",
       "LUMORA_OPTIONS=\"--listen :: \\\n--quiet\"\n",
       {"--listen", "::", "--quiet"}},
      {"the last assignment wins, as in systemd",
       "LUMORA_OPTIONS=--port 1\nLUMORA_OPTIONS=--port 2\n",
       {"--port", "2"}},
      {"the database first, whatever the order in the file",
       "LUMORA_OPTIONS=--quiet\nLUMORA_DATABASE=sqlite:x.db\n",
       {"--database", "sqlite:x.db", "--quiet"}},
      {"an empty LUMORA_OPTIONS adds nothing", "LUMORA_OPTIONS=\n", {}},
      {"CRLF line ends",
       "LUMORA_OPTIONS=--quiet\r\nLUMORA_DATABASE=sqlite:x.db\r\n",
       {"--database", "sqlite:x.db", "--quiet"}},
      {"no newline at the end", "LUMORA_OPTIONS=--quiet", {"--quiet"}},
      {"an empty file", "", {}},
  };
  for (const auto& c : cases) {
    const auto got = settings_file_arguments(c.text);
    ASSERT_TRUE(got) << c.what << ": " << got.reason();
    EXPECT_EQ(*got, c.args) << c.what;
  }
}

struct RefusedCase {
  const char* what;
  std::string text;
  const char* reason;
};

TEST(SettingsFile, RefusesOtherKeysAndBadLinesWithTheirLineNumbers) {
  const RefusedCase cases[] = {
      {"another key", "# settings\nLUMORA_DATABASE=sqlite:x.db\nLUMORA_PORT=8443\n",
       "line 3: unknown key LUMORA_PORT (the file holds LUMORA_DATABASE and LUMORA_OPTIONS)"},
      {"a key in lower case", "lumora_options=--quiet\n", "line 1: unknown key lumora_options"},
      {"a shell's export", "export LUMORA_OPTIONS=--quiet\n", "line 1: not a KEY=value assignment: export"},
      {"no =", "\n\nLUMORA_OPTIONS --quiet\n", "line 3: not a KEY=value assignment"},
      {"a bare option line", "--listen ::\n", "line 1: not a KEY=value assignment"},
      {"an unclosed quote", "LUMORA_OPTIONS=--quiet\nLUMORA_DATABASE=\"sqlite:x.db\n\n",
       "line 2: no closing \""},
      {"text after the closing quote", "LUMORA_DATABASE=\"sqlite:x.db\" --quiet\n",
       "line 1: text after the closing quote"},
      {"the line after a continued one is counted", "LUMORA_OPTIONS=--a \\\n--b\nFOO=1\n",
       "line 3: unknown key FOO"},
      {"an empty database", "LUMORA_DATABASE=\n", "line 1: LUMORA_DATABASE is empty"},
      {"a NUL byte", "LUMORA_OPTIONS=--quiet\nLUMORA_DATABASE=a" + std::string(1, '\0') + "b\n",
       "line 2: a NUL byte"},
      {"too long", "LUMORA_OPTIONS=" + std::string(SETTINGS_FILE_MAX_BYTES, 'x'), "longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    const auto got = settings_file_arguments(c.text);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.reason().rfind(c.reason, 0), 0u) << c.what << ": " << got.reason();
  }
}

TEST(SettingsFile, CommandLineSettingsComeAfterTheFilesAndOverrideThem) {
  const std::map<std::string, std::string> files = {
      {"env", "LUMORA_DATABASE=sqlite:file.db\nLUMORA_OPTIONS=--port 8443 --campus-net 192.0.2.0/24\n"},
      {"nested", "LUMORA_OPTIONS=--settings-file env\n"},
      {"bad", "# one\nLUMORA_PORT=1\n"},
  };
  const ReadSettingsFile read = [&](const std::string& path) -> Result<std::string> {
    const auto it = files.find(path);
    if (it == files.end()) return fail("cannot read it");
    return it->second;
  };
  struct MixCase {
    const char* what;
    Words args;
    Words expanded;  // empty with a refusal
    const char* refusal;
  };
  const MixCase cases[] = {
      {"no settings file: the arguments as they are", {"--port", "1"}, {"--port", "1"}, nullptr},
      {"the file's settings first, the command line's after",
       {"--secret-file", "s", "--settings-file", "env", "--port", "9443", "--campus-net", "198.51.100.0/24"},
       {"--database", "sqlite:file.db", "--port", "8443", "--campus-net", "192.0.2.0/24", "--secret-file",
        "s", "--port", "9443", "--campus-net", "198.51.100.0/24"},
       nullptr},
      {"no value", {"--settings-file"}, {}, "--settings-file needs a value"},
      {"given twice",
       {"--settings-file", "env", "--settings-file", "env"},
       {},
       "--settings-file given twice"},
      {"unreadable", {"--settings-file", "missing"}, {}, "--settings-file missing: cannot read it"},
      {"a refusal names the file and the line",
       {"--settings-file", "bad"},
       {},
       "--settings-file bad: line 2: unknown key LUMORA_PORT"},
      {"a file naming another",
       {"--settings-file", "nested"},
       {},
       "--settings-file nested: a settings file cannot name another"},
  };
  for (const auto& c : cases) {
    const auto got = with_settings_file(c.args, read);
    if (c.refusal) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.reason().rfind(c.refusal, 0), 0u) << c.what << ": " << got.reason();
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.reason();
    EXPECT_EQ(*got, c.expanded) << c.what;
  }
  // What the parser makes of the mix: the command line's single setting
  // wins, the repeatable one adds to the file's.
  const auto expanded = with_settings_file(
      {"--secret-file", "s", "--settings-file", "env", "--port", "9443", "--campus-net", "198.51.100.0/24"},
      read);
  ASSERT_TRUE(expanded);
  const auto parsed = parse_settings(*expanded);
  ASSERT_TRUE(parsed) << parsed.reason();
  const auto& s = std::get<ServerSettings>(*parsed);
  EXPECT_EQ(s.collector.port, 9443);
  EXPECT_EQ(s.database, "sqlite:file.db");
  EXPECT_EQ(s.collector.clients.campus.size(), 2u);
}

TEST(SettingsFile, TheShippedEnvironmentFileReadsAsTheUnitReadsIt) {
  std::ifstream in(std::string(LUMORA_SOURCE_DIR) + "/packaging/debian/lumora-server.env");
  std::stringstream text;
  text << in.rdbuf();
  const auto got = settings_file_arguments(text.str());
  ASSERT_TRUE(got) << got.reason();
  const Words want = {"--database",  "sqlite:/var/lib/lumora/lumora.db",
                      "--listen",    "127.0.0.1",
                      "--port",      "8443",
                      "--ndt7-port", "4443"};
  EXPECT_EQ(*got, want);
}

TEST(SettingsFile, ANoteNamesTheDefaultsOnlyWhenNothingButTheSecretIsGiven) {
  const ServerSettings s;
  const std::string note = defaults_taken({"--secret-file", "/etc/lumora/secret"}, s);
  EXPECT_EQ(
      note,
      "no settings given but --secret-file, so the defaults: --listen 127.0.0.1 --port 8443 (plain HTTP, "
      "for a reverse proxy on this host), --database sqlite:lumora.db, ndt7 on port 4443, no dashboard, "
      "no metrics, the private ranges as campus networks (see --help, or --settings-file "
      "/etc/lumora/lumora-server.env)");
  EXPECT_EQ(defaults_taken({"--secret-file", "s", "--quiet"}, s), "");
  EXPECT_EQ(defaults_taken({"--database", "sqlite:x.db", "--secret-file", "s"}, s), "");
}

}  // namespace
}  // namespace lumora::service
