// The registry client: the cache file, the lookup and the vote against a
// real TLS server on loopback, and the stand-alone BSSID reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bssid_resolver.h"
#include "scratch_dir.h"
#include "scripted_https_server.h"
#include "canned_tools.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::ScriptedHttpsServer;

// Written in lower case, while the tool outputs further down carry the same address in upper case.
// Matching them against this constant therefore also checks that the reader lowers it.
const std::string AP = "8c:3b:ad:12:34:56";

// Returns the bytes unchanged, and an empty string when the file cannot be opened.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// code under test sees the full text.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// and without a cache file.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_shipped_ca_bundle();
    dir_ = scratch_.path();
    cache_ = (dir_ / "bssid_cache.json").string();
  }

  // Joins a server address and a client with this test's cache path. The default is the real
  // client; tests pass a wrapper instead to count calls, read the time limit or avoid the network.
  RegistryEnv env(const std::string& base, HttpClient http = http_request) const {
    return RegistryEnv{std::move(http), base, cache_};
  }
  // Files in the cache's directory other than the cache itself.
  std::vector<std::string> strays() const {
    // Used after saves to show that no temporary file was left beside the cache.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "bssid_cache.json") out.push_back(e.path().filename().string());
    }
    return out;
  }

  testing::ScratchDir scratch_{"lumora-resolver-"};
  fs::path dir_;
  std::string cache_;
};

// ---- the cache file ---------------------------------------------------------

TEST_F(ResolverTest, LoadCacheTable) {
  const std::pair<const char*, BssidCache> cases[] = {
      {R"({"aa:bb": "Main Library", "cc:dd": "Old Main"})",
       {{"aa:bb", "Main Library"}, {"cc:dd", "Old Main"}}},
      {R"({"zz": "Z Hall", "aa": "A Hall"})",
       {{"zz", "Z Hall"}, {"aa", "A Hall"}}},  // file order, not sorted
      {R"({"aa": "\u00c9mile Laurent Hall", "bb": "\ud834\udd1e"})",
       {{"aa", "Émile Laurent Hall"}, {"bb", "𝄞"}}},
      {R"({"aa": 1, "bb": "Old Main", "cc": null, "dd": ["x"], "ee": {"f": "g"}, "ff": true})",
       {{"bb", "Old Main"}}},
      {R"(["aa", "Main Library"])", {}},
      {R"("Main Library")", {}},
      {"not json at all", {}},
      {R"({"aa": "Main Library")", {}},  // cut short by a crash of an older version
      {"", {}},
  };
  for (const auto& [text, expected] : cases) {
    write_file(cache_, text);
    EXPECT_EQ(_load_cache(cache_), expected) << text;
  }
  // With the file gone and then with a folder in its place, loading must give an empty cache and
  // not an error.
  fs::remove(cache_);
  EXPECT_TRUE(_load_cache(cache_).empty()) << "missing file";
  EXPECT_TRUE(_load_cache(dir_.string()).empty()) << "a directory";
}

TEST_F(ResolverTest, CacheTextIsByteExact) {
  const BssidCache cache = {
      {"8c:3b:ad:12:34:56", "Émile Laurent Hall"},
      {"00:11:22:33:44:55", "Main Library"},
      {"a4:2b:b0:c1:d2:e3", "Hall \"B\" \\ 𝄞\t日"},
  };
  const std::string expected =
      R"({"8c:3b:ad:12:34:56": "\u00c9mile Laurent Hall", "00:11:22:33:44:55": "Main Library", )"
      R"("a4:2b:b0:c1:d2:e3": "Hall \"B\" \\ \ud834\udd1e\t\u65e5"})";
  EXPECT_EQ(cache_text(cache), expected);
  EXPECT_EQ(cache_text({}), "{}");

  _save_cache(cache, cache_);
  EXPECT_EQ(read_file(cache_), expected);  // no final line break
  EXPECT_EQ(_load_cache(cache_), cache);
  EXPECT_TRUE(strays().empty());
}

TEST_F(ResolverTest, FailedSaveIsSilentAndKeepsTheOldFile) {
  // No such directory: nothing is written, nothing thrown.
  _save_cache({{AP, "Main Library"}}, (dir_ / "missing" / "bssid_cache.json").string());
  // The missing parent folder is not created either.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // The target is a directory: the rename fails and the temporary goes.
  fs::create_directory(cache_);
  _save_cache({{AP, "Main Library"}}, cache_);
  EXPECT_TRUE(fs::is_directory(cache_));
  EXPECT_TRUE(strays().empty());
  fs::remove(cache_);

  // The disk fills up mid-write (a file size limit stands in for it): the old
  // cache must survive whole, not be left truncated.
  const std::string old_text = R"({"00:11:22:33:44:55": "Main Library"})";
  write_file(cache_, old_text);
  BssidCache big;
  for (int i = 0; i < 400; ++i)
    big.emplace_back("00:00:00:00:" + std::to_string(i), "Center for Advanced Materials (CAMR)");
  // The limit belongs to the whole process, so the old value is kept to be put back.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with an error that the save has to handle.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays, as an ordinary process could not raise
  // it again afterwards.
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  _save_cache(big, cache_);
  // Restored before any check runs, since the limit would otherwise apply to every file the test
  // program writes from here on.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  // Shows that the limit was really in the way. Each of the 400 entries takes at least 55 bytes,
  // so the text exceeds 22000 bytes against a limit of 4096.
  EXPECT_GT(cache_text(big).size(), 4096u);
  EXPECT_EQ(read_file(cache_), old_text);
  EXPECT_TRUE(strays().empty());
}

TEST_F(ResolverTest, UnwritableDirectoryIsSilent) {
  // A read-only directory stops everyone but root; procfs refuses new files
  // to root as well.
  const bool root = ::geteuid() == 0;
  const fs::path ro_dir = root ? fs::path("/proc") : dir_ / "ro";
  if (!root) {
    fs::create_directory(ro_dir);
    // Reading and entering stay possible but creating files does not, so loading finds no cache
    // and only the save fails.
    fs::permissions(ro_dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const std::string ro_cache = (ro_dir / "bssid_cache.json").string();
  ScriptedHttpsServer server({Reply::json(200, R"({"confirmed": true, "building": "Main Library"})")});
  // Built by hand because env() always uses the cache path of the fixture.
  const RegistryEnv ro{http_request, server.base(), ro_cache};
  EXPECT_EQ(resolve_building(ro, AP), "Main Library");  // answered, not cached
  EXPECT_FALSE(fs::exists(ro_cache));
  EXPECT_EQ(resolve_building(ro, AP), "Main Library");
  EXPECT_EQ(server.requests().size(), 2u);  // so the service is asked again
  if (!root) fs::permissions(ro_dir, fs::perms::owner_all);
}

// ---- the lookup ---------------------------------------------------------------

TEST_F(ResolverTest, LookupRepliesTable) {
  // An empty building means that the lookup must give no answer and must not write a cache file.
  struct Case {
    Reply reply;
    std::optional<std::string> building;
  };
  // "confirmed" is judged by truthiness: true, 1 and "yes" count, while false, 0, 0.0, an empty
  // string, null, an empty array and a missing member do not. The building must also be a string,
  // the top level an object and the status a success; the 404 row is refused despite its good
  // body.
  const Case cases[] = {
      {Reply::json(200, R"({"confirmed": true, "building": "Main Library"})"), "Main Library"},
      {Reply::json(200, R"({"building": "Émile Laurent Hall", "confirmed": 1, "votes": 3})"),
       "Émile Laurent Hall"},
      {Reply::json(200, R"({"confirmed": "yes", "building": "Old Main"})"), "Old Main"},
      {Reply::json(200, R"({"confirmed": false, "building": "Main Library"})"), std::nullopt},
      {Reply::json(200, R"({"confirmed": false})"), std::nullopt},
      {Reply::json(200, R"({"confirmed": 0, "building": "Main Library"})"), std::nullopt},
      {Reply::json(200, R"({"confirmed": 0.0, "building": "Main Library"})"), std::nullopt},
      {Reply::json(200, R"({"confirmed": "", "building": "Main Library"})"), std::nullopt},
      {Reply::json(200, R"({"confirmed": null, "building": "Main Library"})"), std::nullopt},
      {Reply::json(200, R"({"confirmed": [], "building": "Main Library"})"), std::nullopt},
      {Reply::json(200, R"({"building": "Main Library"})"), std::nullopt},
      {Reply::json(200, R"({"confirmed": true, "building": 7})"), std::nullopt},
      {Reply::json(200, R"({"confirmed": true})"), std::nullopt},
      {Reply::json(404, R"({"confirmed": true, "building": "Main Library"})"), std::nullopt},
      {Reply::json(200, R"([{"confirmed": true, "building": "Main Library"}])"), std::nullopt},
      {Reply::html(200, "<html>tunnel warning</html>"), std::nullopt},
      {Reply::json(200, ""), std::nullopt},
      {Reply::close(), std::nullopt},
  };
  for (const Case& c : cases) {
    // All rows ask for the same BSSID, so a cache left by a confirmed row would answer the next
    // one without a request.
    fs::remove(cache_);
    // A new server for each row keeps its request list to that row alone.
    ScriptedHttpsServer server({c.reply});
    EXPECT_EQ(resolve_building(env(server.base()), AP), c.building) << c.reply.body;
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/resolve-bssid/" + AP);
    EXPECT_EQ(reqs[0].header("ngrok-skip-browser-warning"), "true");
    EXPECT_TRUE(reqs[0].body.empty());
    // The file is compared as bytes, so it must hold this one entry in the exact format of
    // cache_text.
    if (c.building) {
      EXPECT_EQ(read_file(cache_), cache_text({{AP, *c.building}}));
    } else {
      EXPECT_FALSE(fs::exists(cache_)) << "cache written for " << c.reply.body;
    }
  }
}

TEST_F(ResolverTest, ConfirmedAnswerIsCachedAndNotAskedAgain) {
  // An older cache entry stays first; the new one is appended.
  write_file(cache_, R"({"00:11:22:33:44:55": "Old Main"})");
  ScriptedHttpsServer server({Reply::json(200, R"({"confirmed": true, "building": "Émile Laurent Hall"})")});
  EXPECT_EQ(resolve_building(env(server.base()), AP), "Émile Laurent Hall");
  EXPECT_EQ(read_file(cache_),
            R"({"00:11:22:33:44:55": "Old Main", "8c:3b:ad:12:34:56": "\u00c9mile Laurent Hall"})");
  EXPECT_EQ(resolve_building(env(server.base()), AP), "Émile Laurent Hall");
  // Still one request after two lookups, so the second answer came from the file.
  EXPECT_EQ(server.requests().size(), 1u);
  // Member names match exactly: the upper-case spelling is another BSSID.
  EXPECT_EQ(resolve_building(env(server.base()), "8C:3B:AD:12:34:56"), "Émile Laurent Hall");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(strays().empty());
}

// The lookup table covers this reply without a cache; here one exists already and must keep its
// content.
TEST_F(ResolverTest, UnconfirmedReplyLeavesTheCacheUntouched) {
  const std::string before = R"({"00:11:22:33:44:55": "Old Main"})";
  write_file(cache_, before);
  ScriptedHttpsServer server({Reply::json(200, R"({"confirmed": false})")});
  EXPECT_EQ(resolve_building(env(server.base()), AP), std::nullopt);
  EXPECT_EQ(read_file(cache_), before);
}

// Both texts load as an empty cache, even the array that contains this BSSID. The lookup therefore
// asks the service, and the save writes a file with the new entry alone.
TEST_F(ResolverTest, BrokenCacheIsReplacedByTheNextSave) {
  for (const char* broken : {R"(["8c:3b:ad:12:34:56", "Old Main"])", "garbage{"}) {
    write_file(cache_, broken);
    ScriptedHttpsServer server({Reply::json(200, R"({"confirmed": true, "building": "Main Library"})")});
    EXPECT_EQ(resolve_building(env(server.base()), AP), "Main Library");
    EXPECT_EQ(read_file(cache_), R"({"8c:3b:ad:12:34:56": "Main Library"})");
  }
}

TEST_F(ResolverTest, CachedAnswerNeedsNoService) {
  write_file(cache_, R"({"8c:3b:ad:12:34:56": "\u00c9mile Laurent Hall"})");
  int calls = 0;
  // Counts the calls and passes them on to the real client, so a failing connection behaves as it
  // does in the program.
  const HttpClient counting = [&calls](const HttpRequest& r) {
    ++calls;
    return http_request(r);
  };
  // Nothing listens on this port, so an answer can only come from the cache.
  const std::string down = "https://127.0.0.1:" + std::to_string(ScriptedHttpsServer::closed_port());
  EXPECT_EQ(resolve_building(env(down, counting), AP), "Émile Laurent Hall");
  EXPECT_EQ(calls, 0);
  // Not cached and the service is down: absent, silently.
  EXPECT_EQ(resolve_building(env(down, counting), "00:00:00:00:00:01"), std::nullopt);
  // The total over both lookups: the cached address made no call, the unknown one made one.
  EXPECT_EQ(calls, 1);
}

TEST_F(ResolverTest, NoBssidSendsNothing) {
  int calls = 0;
  // The counter is what proves the point. An absent result alone could also come from a request
  // that failed.
  const HttpClient counting = [&calls](const HttpRequest&) {
    ++calls;
    return Result<HttpReply>(fail("not asked"));
  };
  write_file(cache_, R"({"": "Main Library"})");  // even an empty member name is not looked at
  EXPECT_EQ(resolve_building(env("https://127.0.0.1:1", counting), std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_building(env("https://127.0.0.1:1", counting), ""), std::nullopt);
  submit_bssid_vote(env("https://127.0.0.1:1", counting), std::nullopt, "Main Library");
  submit_bssid_vote(env("https://127.0.0.1:1", counting), "", "Main Library");
  EXPECT_EQ(calls, 0);
}

// Letters, digits, -._~, the punctuation in the fourth check, the colon and the at sign stay as
// they are; other bytes become % and two upper-case hex digits. é is two bytes, so it gives
// %C3%A9. A segment of two dots is encoded as well, since URL handling would read it as a step up
// the path, though a dot inside longer text stays.
TEST_F(ResolverTest, LookupPercentEncodesWhatAPathSegmentCannotHold) {
  EXPECT_EQ(percent_encode_segment("8c:3b:ad:12:34:56"), "8c:3b:ad:12:34:56");
  EXPECT_EQ(percent_encode_segment("a b/c%d?e#f"), "a%20b%2Fc%25d%3Fe%23f");
  EXPECT_EQ(percent_encode_segment("é"), "%C3%A9");
  EXPECT_EQ(percent_encode_segment("-._~!$&'()*+,;=:@"), "-._~!$&'()*+,;=:@");
  EXPECT_EQ(percent_encode_segment(".."), "%2E%2E");
  // What the server actually receives.
  ScriptedHttpsServer server({Reply::json(200, R"({"confirmed": false})")});
  // The result is not used; the request target recorded by the server is what counts.
  resolve_building(env(server.base()), "ap 1/é?x");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/resolve-bssid/ap%201%2F%C3%A9%3Fx");
}

// The wrapper notes the time limit the lookup asks for, then sends the request with a shorter one.
// That checks the 5 s without making the test wait for them.
TEST_F(ResolverTest, SilentServerHitsTheLookupTimeLimit) {
  ScriptedHttpsServer server({Reply::never_answer()});
  double limit_asked = 0;
  const HttpClient shortened = [&limit_asked](const HttpRequest& req) {
    limit_asked = req.time_limit_s;
    // The request arrives as const, so the shorter limit goes into a copy.
    HttpRequest quick = req;
    quick.time_limit_s = 1;  // the real client gives up after 1 s, not 5
    return http_request(quick);
  };
  EXPECT_EQ(resolve_building(env(server.base(), shortened), AP), std::nullopt);
  EXPECT_EQ(limit_asked, 5);
  // A timeout is not stored as an answer, so a later lookup can ask again.
  EXPECT_FALSE(fs::exists(cache_));
}

// ---- the vote -------------------------------------------------------------------

TEST_F(ResolverTest, VoteIsSentAndItsReplyIgnored) {
  // A success, a server error and a dropped connection must look alike to the caller. The vote
  // returns nothing, so the checks look at what reached the server.
  for (const Reply& reply :
       {Reply::json(200, R"({"status": "ok"})"), Reply::json(500, "oops"), Reply::close()}) {
    // Each reply gets its own server, so the single request found belongs to this vote.
    ScriptedHttpsServer server({reply});
    submit_bssid_vote(env(server.base()), AP, "Émile Laurent Hall");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/vote-bssid");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("ngrok-skip-browser-warning"), "true");
    EXPECT_EQ(reqs[0].body, "{\"bssid\": \"8c:3b:ad:12:34:56\", \"building\": \"Émile Laurent Hall\"}");
  }
  EXPECT_FALSE(fs::exists(cache_));  // a vote never touches the cache

  // Sends the vote to a closed port: the failed connection must stay silent, and the limit noted
  // by the wrapper is the same 5 s as for a lookup.
  double limit_asked = 0;
  const HttpClient recording = [&limit_asked](const HttpRequest& req) {
    limit_asked = req.time_limit_s;
    return http_request(req);
  };
  submit_bssid_vote(env("https://127.0.0.1:" + std::to_string(ScriptedHttpsServer::closed_port()), recording),
                    AP, "Main Library");
  EXPECT_EQ(limit_asked, 5);
}

// ---- the stand-alone BSSID reader ----------------------------------------------

const char* NETSH =
    "\r\nThere is 1 interface on the system:\r\n\r\n"
    "    Name                   : Wi-Fi\r\n"
    "    Physical address       : 4c:79:6e:1a:2b:3c\r\n"
    "    State                  : connected\r\n"
    "    SSID                   : CampusNet\r\n"
    "    AP BSSID               : 8C:3B:AD:12:34:56\r\n"
    "    Signal                 : 92%\r\n";
// The address sits in the indented block of the current network, on a line of its own that starts
// with BSSID.
const char* PROFILER =
    "Wi-Fi:\n\n      Interfaces:\n        en0:\n          Current Network Information:\n"
    "            CampusNet:\n              PHY Mode: 802.11ax\n"
    "              BSSID: 8C:3B:AD:12:34:56\n              Channel: 44 (5GHz, 80MHz)\n";
// The address is the third word of the first line; the interface name behind it must not become
// part of the result.
const char* IW_LINK =
    "Connected to 8C:3B:AD:12:34:56 (on wlp2s0)\n\tSSID: CampusNet\n\tfreq: 5220\n"
    "\trx bitrate: 1200.9 MBit/s 80MHz HE-MCS 11 HE-NSS 2 HE-GI 0 HE-DCM 0\n";

// One reading: the operating system name, what each command returns, the address expected and how
// many commands may run. An empty optional among the outputs stands for a command that failed.
struct ToolCase {
  const char* os;
  std::vector<std::optional<std::string>> outputs;  // per call, in order
  std::optional<std::string> bssid;
  std::size_t calls;
};

TEST(GetBssid, ReadsEachOsTool) {
  // The Windows text also holds the adapter's own physical address and an SSID line, and neither
  // may be taken for the access point. On Linux the first command lists interfaces and the second
  // asks about one, so two listed interfaces still mean two calls. The redacted row replaces the
  // 17 characters of the address.
  const ToolCase cases[] = {
      {"Windows", {NETSH}, AP, 1},
      {"Windows", {"    State : disconnected\r\n"}, std::nullopt, 1},
      {"Windows", {"    AP BSSID\r\n"}, std::nullopt, 1},  // no colon
      {"Darwin", {PROFILER}, AP, 1},
      // macOS 14.4+ without location access: no address to look up.
      {"Darwin",
       {std::string(PROFILER).replace(std::string(PROFILER).find("8C:3B"), 17, "<redacted>")},
       std::nullopt,
       1},
      {"Linux", {"wlp2s0\nwlx001122\n", IW_LINK}, AP, 2},
      {"Linux", {"wlp2s0\n", "Not connected.\n"}, std::nullopt, 2},
      {"Linux", {"wlp2s0\n", "Connected to\n"}, std::nullopt, 2},
      {"Linux", {"  \n"}, std::nullopt, 1},  // no wireless interface
      {"Linux", {std::nullopt}, std::nullopt, 1},
      {"Windows", {std::nullopt}, std::nullopt, 1},
      {"FreeBSD", {}, std::nullopt, 0},
      {"", {}, std::nullopt, 0},
  };
  for (const ToolCase& c : cases) {
    std::vector<Command> seen;
    // The command is recorded first, so the size less one is the index of this call's output.
    // Calls beyond the list get a failure and show up in the count below.
    const CommandRunner run = [&](const Command& cmd) {
      seen.push_back(cmd);
      return testing::canned_reply(seen.size() <= c.outputs.size() ? c.outputs[seen.size() - 1]
                                                                   : std::nullopt);
    };
    // The message guards against an empty output list, which the rows for unknown systems have.
    EXPECT_EQ(get_bssid(run, c.os), c.bssid)
        << c.os << " " << (c.outputs.empty() ? "" : c.outputs[0].value_or("-"));
    // The count shows where reading stops: after the first command when it fails or names no
    // interface, and before any command on an unknown system.
    EXPECT_EQ(seen.size(), c.calls) << c.os;
  }
}

TEST(GetBssid, AsksEachToolTheRightWay) {
  std::vector<Command> seen;
  // Answers by position: the first call gets an interface name, any later one the link text.
  // Clearing seen restarts this, and the Windows and macOS parts ignore the result anyway.
  const CommandRunner run = [&](const Command& cmd) -> Result<std::string> {
    seen.push_back(cmd);
    return std::string(seen.size() == 1 ? "wlp2s0\n" : IW_LINK);
  };
  get_bssid(run, "Linux");
  ASSERT_EQ(seen.size(), 2u);
  // The interface list needs a shell for its pipe and redirection. The link query has none, so it
  // goes as an argument vector and the interface name reaches iw as one argument, without shell
  // parsing.
  EXPECT_EQ(seen[0].shell_line, "iw dev 2>/dev/null | awk '/Interface/{print $2}'");
  EXPECT_EQ(seen[0].decoding, Decoding::Utf8Lenient);
  EXPECT_TRUE(seen[1].shell_line.empty());
  EXPECT_EQ(seen[1].argv, (std::vector<std::string>{"iw", "dev", "wlp2s0", "link"}));
  // Both commands run without a time limit and leave the error output out of the text that is
  // parsed.
  for (const Command& c : seen) {
    EXPECT_FALSE(c.time_limit_s.has_value());
    EXPECT_FALSE(c.capture_stderr);
  }

  // Emptied so that index 0 is the command of the next system.
  seen.clear();
  get_bssid(run, "Windows");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].shell_line, "netsh wlan show interfaces");
  // The netsh output is decoded as code page 1252, the other tools' output as UTF-8, both in the
  // lenient mode.
  EXPECT_EQ(seen[0].decoding, Decoding::Cp1252Lenient);
  seen.clear();
  get_bssid(run, "Darwin");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].shell_line, "/usr/sbin/system_profiler SPAirPortDataType");
  EXPECT_EQ(seen[0].decoding, Decoding::Utf8Lenient);
}

}  // namespace
}  // namespace lumora
