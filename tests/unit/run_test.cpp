// The whole run driven through its console with a fake bandwidth client.
#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "bssid_resolver.h"
#include "buildings_data.h"
#include "fixture.h"
#include "link.h"
#include "ndt7_stream.h"
#include "report.h"
#include "run.h"
#include "scratch_dir.h"
#include "canned_tools.h"

namespace lumora {
namespace {

using testing::fixture;

// Runs the complete program in memory and judges it by its console text, its exit code and what it
// tried to upload. A test fills a Session with typed lines, fake_speed supplies the bandwidth
// figures or one failing step, and fake_env ties both into a RunEnv whose runner and HTTP client
// are also fakes. The environment's console functions hold a reference to the Session, so the
// Session must outlive the run. Tests that need other tools or a reachable service replace the
// runner or the HTTP client after fake_env returns and before run_program starts.
struct Session {
  std::deque<std::string> input;  // lines typed; none left = end of input
  std::string output;
  int reads = 0;
};

// Throughputs are in bits per second and the latency in milliseconds, so 45.67e6 appears in the
// report as 45.67 Mbps. The fail_at argument names the one step that fails; the empty default
// matches no step, so everything succeeds. The round_trips member is left unset, and such a run
// prints no line about latency under load.
SpeedTestClient fake_speed(double down_bps, double up_bps, double ms, std::string fail_at = "") {
  SpeedTestClient c;
  c.available = true;
  c.notice = "[i] Speed test: fake";
  // The lambdas capture by value, so the client stays usable after this function and its arguments
  // are gone.
  const auto step = [fail_at](const std::string& name) -> Status {
    if (name == fail_at) return fail("no server reachable (" + name + ")");
    return Done{};
  };
  const auto figure = [step](const std::string& name, double v) -> Result<double> {
    // A measuring step passes its failure on before any figure is returned, so a failed step never
    // yields a number.
    if (const Status s = step(name); !s) return s.failure();
    return v;
  };
  c.create_secure = [step] { return step("create"); };
  c.select_best_server = [step] { return step("select"); };
  c.download = [figure, down_bps] { return figure("download", down_bps); };
  c.upload = [figure, up_bps] { return figure("upload", up_bps); };
  c.latency = [figure, ms] { return figure("latency", ms); };
  return c;
}

// Builds a Linux machine that has ping but no Wi-Fi tools and no network. The returned environment
// refers to the Session passed in and must not be used after it.
RunEnv fake_env(Session& s, SpeedTestClient speed) {
  RunEnv env;
  env.console.write = [&s](std::string_view t) { s.output += t; };
  env.console.read_line = [&s]() -> std::optional<std::string> {
    // Counted before the check for remaining input, so a prompt that meets the end of input still
    // counts as a read.
    ++s.reads;
    if (s.input.empty()) return std::nullopt;
    std::string l = s.input.front();
    s.input.pop_front();
    return l;
  };
  // Only ping exists on this fake machine: no Wi-Fi tools.
  env.runner = [](const Command& c) -> Result<std::string> {
    // Ping is recognised by its argument vector. Wi-Fi tools are called through a shell line, so
    // they fall through to the failure below.
    if (!c.argv.empty() && c.argv[0] == "ping") return fixture("ping/linux_loss.txt");
    return testing::tool_missing();
  };
  env.http = [](const HttpRequest&) -> Result<HttpReply> { return fail("offline"); };
  env.speed = std::move(speed);
  env.facts.os_family = [] { return std::string("Linux"); };
  // The ull suffix matters: 16 shifted left by 30 is 17179869184 bytes, or 16 GiB, which does not
  // fit a 32-bit int.
  env.facts.memory_bytes = [] { return std::optional<std::uint64_t>(16ull << 30); };
  env.facts.logical_processors = [] { return std::optional<unsigned>(8); };
  env.os = "Linux";
  env.server_base = "https://127.0.0.1:9";
  // The directory does not exist, so nothing can be cached and no run can see the entries of
  // another.
  env.cache_file = "/nonexistent-dir/bssid_cache.json";
  env.echo_host = "127.0.0.1";
  return env;
}

// The link block as it looks when no Wi-Fi tool answers. Tests compare it from the very first
// character of the output.
const char* HEADER =
    "------------------------------\n"
    "Connected to: Unknown\n"
    "Signal Strength: N/A\n"
    "------------------------------\n";

// The prompt and the speed test notice share a line because the fake console does not echo the
// Enter key of the typed answer.
TEST(Run, NormalRunPrintsEveryStageInOrder) {
  Session s;
  s.input = {"  Nowhere Hall  ", ""};
  const int rc = run_program(fake_env(s, fake_speed(45.67e6, 10.5e6, 20.0)));
  EXPECT_EQ(rc, EXIT_OK);
  const std::string expected_start = std::string(HEADER) +
                                     "Enter your current building/location: "
                                     "[i] Speed test: fake\n"
                                     "[1/3] Speed Test...\n"
                                     "[2/3] Jitter...\n"
                                     "[3/3] Packet Loss...\n"
                                     "\n";
  EXPECT_EQ(s.output.substr(0, expected_start.size()), expected_start);
  // Jitter 0.47 and loss 10.0 from the ping fixture.
  EXPECT_NE(s.output.find("  Download Speed       45.67 Mbps"), std::string::npos);
  // The padding puts the end of each value in the same column: 8 characters of label, 18 blanks
  // and 7 of value make 33, just as 13, 15 and 5 do for the packet loss.
  EXPECT_NE(s.output.find("  Jitter" + std::string(18, ' ') + "0.47 ms"), std::string::npos);
  EXPECT_NE(s.output.find("  Packet Loss" + std::string(15, ' ') + "10.0%"), std::string::npos);
  EXPECT_NE(s.output.find("  OVERALL SCORE: "), std::string::npos);
  // Without a Wi-Fi link no adapter type is known, so the score relative to the adapter must be
  // left out.
  EXPECT_EQ(s.output.find("Relative to your"), std::string::npos);
  const std::string closing = "\nPress Enter to close this window...";
  // Guards the subtraction below. The sizes are unsigned, so a shorter output would wrap round to
  // a huge position and substr would throw.
  ASSERT_GE(s.output.size(), closing.size());
  EXPECT_EQ(s.output.substr(s.output.size() - closing.size()), closing);
  // One read for the building and one for the closing prompt.
  EXPECT_EQ(s.reads, 2);
}

// With no lines both prompts meet the end of input, with one only the closing prompt does, and
// with two both get an empty answer. None of these may repeat a prompt, stop the run early or
// change the exit code.
TEST(Run, EndOfInputAtEachPromptEndsTheRunCleanly) {
  for (int lines = 0; lines <= 2; ++lines) {
    Session s;
    for (int i = 0; i < lines; ++i) s.input.push_back("");
    EXPECT_EQ(run_program(fake_env(s, fake_speed(1e6, 1e6, 5))), EXIT_OK) << lines;
    EXPECT_EQ(s.reads, 2) << "each prompt reads once, whatever the input";
    EXPECT_NE(s.output.find("OVERALL SCORE"), std::string::npos);
  }
}

// A failure in any of the five steps ends the measuring at once. The stage line is already
// printed, the reason follows it, and the closing prompt still comes so that the window stays open
// to be read. Searching for the three parts as one string proves nothing is printed between them.
TEST(Run, FailedSpeedTestSkipsReportAndEndsInOrder) {
  for (const char* step : {"create", "select", "download", "upload", "latency"}) {
    Session s;
    s.input = {"Main Library", ""};
    EXPECT_EQ(run_program(fake_env(s, fake_speed(1e6, 1e6, 5, step))), EXIT_SPEED_TEST_FAILED);
    EXPECT_NE(s.output.find("[1/3] Speed Test...\n[!] Speed test failed: no server reachable (" +
                            std::string(step) + ")\n\nPress Enter to close this window..."),
              std::string::npos)
        << s.output;
    EXPECT_EQ(s.output.find("[2/3]"), std::string::npos);
    EXPECT_EQ(s.output.find("REPORT"), std::string::npos);
  }
}

// The check for the speed test comes before everything else: the exact comparison shows that
// neither the link block nor a prompt is printed, and no input is read.
TEST(Run, MissingFacilityExitsWithOne) {
  Session s;
  SpeedTestClient none;  // available == false
  EXPECT_EQ(run_program(fake_env(s, none)), EXIT_MISSING_DEPENDENCY);
  EXPECT_EQ(s.output, "Missing dependency. Install all dependencies by running \n");
  EXPECT_EQ(s.reads, 0);
}

// A runner for a fake machine: `ping` answers with `ping_reply` (absent: it
// cannot be started), `netsh` with `netsh_reply`; nothing else exists.
CommandRunner machine(std::optional<std::string> ping_reply, std::optional<std::string> netsh_reply = {}) {
  // Captures by copy, so the runner keeps its replies after the arguments are gone. An argument
  // vector identifies ping, while netsh must match its shell line exactly.
  return [=](const Command& c) -> Result<std::string> {
    if (!c.argv.empty() && c.argv[0] == "ping") return testing::canned_reply(ping_reply);
    if (c.shell_line == "netsh wlan show interfaces") return testing::canned_reply(netsh_reply);
    return testing::tool_missing();
  };
}

// The service accepts everything and records what it was sent.
HttpClient recording(std::vector<std::string>& urls) {
  // Holds a reference to the caller's list, which must therefore outlive the client.
  return [&urls](const HttpRequest& rq) {
    urls.push_back(rq.url);
    return Result<HttpReply>(HttpReply{200, R"({"status": "success"})"});
  };
}

// The first half is the control. It proves that this building and these figures do lead to an
// upload, so the empty request list in the second half can only come from the missing ping.
TEST(Run, PingThatCannotRunIsNotMeasuredAndTheRunIsNotUploaded) {
  // With ping, this run in an official building is uploaded...
  std::vector<std::string> requests;
  {
    Session s;
    s.input = {CAMPUS_BUILDINGS.front(), ""};
    RunEnv env = fake_env(s, fake_speed(45.67e6, 10.5e6, 20.0));
    env.http = recording(requests);
    EXPECT_EQ(run_program(env), EXIT_OK);
    // Exactly one request is expected. The assertion also protects the index on the next line.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("/log-wifi"), std::string::npos);
  }
  // ...without it, it is not.
  requests.clear();
  // The list still holds the control run's request, hence the clear before this second run starts.
  Session s;
  s.input = {CAMPUS_BUILDINGS.front(), ""};
  RunEnv env = fake_env(s, fake_speed(45.67e6, 10.5e6, 20.0));
  env.runner = machine(std::nullopt);
  env.http = recording(requests);
  // The report is still printed and the closing prompt still waits for Enter; only the exit code
  // and the missing upload set this run apart.
  EXPECT_EQ(run_program(env), EXIT_PROBE_FAILED);
  const std::string expected =
      "[2/3] Jitter...\n"
      "[!] Jitter not measured: ping could not be run. This run will not be uploaded.\n"
      "[3/3] Packet Loss...\n"
      "[!] Packet loss not measured: ping could not be run. This run will not be uploaded.\n";
  EXPECT_NE(s.output.find(expected), std::string::npos) << s.output;
  EXPECT_NE(s.output.find("  Jitter             not measured   ["), std::string::npos) << s.output;
  EXPECT_NE(s.output.find("  Packet Loss        not measured   ["), std::string::npos) << s.output;
  EXPECT_NE(s.output.find("  (Scored without Jitter, Packet Loss: not measured)"), std::string::npos);
  // An unmeasured loss held as zero would print as "0.0%" and look like a flawless connection, so
  // that text must appear nowhere.
  EXPECT_EQ(s.output.find("0.0%"), std::string::npos) << "a perfect loss was shown";
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(requests.empty()) << requests.front();
  const std::string closing = "\nPress Enter to close this window...";
  ASSERT_GE(s.output.size(), closing.size());
  EXPECT_EQ(s.output.substr(s.output.size() - closing.size()), closing);
  EXPECT_EQ(s.reads, 2);
}

// The same cut-off output answers both ping commands. Its times 9, 12 and below 1 ms give the
// jitter, and the loss is measured against the twenty echoes that probe asks for.
TEST(Run, GermanWindowsPingIsMeasured) {
  Session s;
  s.input = {"Nowhere Hall", ""};
  RunEnv env = fake_env(s, fake_speed(45.67e6, 10.5e6, 20.0));
  env.os = "Windows";
  env.runner = machine(fixture("ping/windows_german_cut_at_limit.txt"));
  EXPECT_EQ(run_program(env), EXIT_OK);
  EXPECT_NE(s.output.find("  Jitter" + std::string(18, ' ') + "4.64 ms"), std::string::npos) << s.output;
  // Three replies of the twenty asked for.
  EXPECT_NE(s.output.find("  Packet Loss" + std::string(15, ' ') + "85.0%"), std::string::npos) << s.output;
  // A run cut at its limit counts as measured, so neither probe may print a warning.
  EXPECT_EQ(s.output.find("[!]"), std::string::npos) << s.output;
}

// The notice stands between the link block, which still says Unknown, and the building prompt.
// Comparing the start of the output fixes that order and the blank line after the notice.
TEST(Run, WindowsLocationConsentIsExplainedAndTheRunGoesOn) {
  Session s;
  s.input = {"Nowhere Hall", ""};
  RunEnv env = fake_env(s, fake_speed(45.67e6, 10.5e6, 20.0));
  env.os = "Windows";
  env.runner = machine(fixture("ping/windows_english.txt"), fixture("netsh/location_consent_win11_24h2.txt"));
  EXPECT_EQ(run_program(env), EXIT_OK);
  const std::string expected = std::string(HEADER) + hidden_link_notice(LinkHidden::WindowsLocationConsent) +
                               "\n" + "Enter your current building/location: ";
  EXPECT_EQ(s.output.substr(0, expected.size()), expected);
  EXPECT_NE(s.output.find("OVERALL SCORE"), std::string::npos);
}

// ---- text from outside on the console ----------------------------------------

// A network name chosen by whoever runs the access point, a building name
// from the registry and a rejection reason from the service are each shown
// with their control and bidirectional characters as "?", while the upload
// and the cache keep the exact text.
TEST(Run, TextFromOutsideIsShownSafelyAndKeptExact) {
  struct Case {
    const char* what;
    std::string raw;
    std::string shown;
  };
  // Each control or direction character becomes one "?", however many UTF-8 bytes it has: C2 9B is
  // two bytes and E2 80 AE three, yet both give a single mark. Printable remains of an escape
  // sequence stay, so ESC [2J shows as "?[2J". The C1 literal is split after \x9B because a hex
  // escape takes in every hex digit that follows, and the 2 would become part of it.
  const Case cases[] = {
      {"clear screen and cursor home", "Lab\x1B[2J\x1B[H", "Lab?[2J?[H"},
      {"window title", "\x1B]0;owned\x07Net", "?]0;owned?Net"},
      {"carriage return over the line, DEL, tab", "Free\rPaid\x7F\tWiFi", "Free?Paid??WiFi"},
      {"C1 controls as UTF-8 (CSI U+009B, U+0080, U+009F)",
       "Hall\xC2\x9B"
       "2J\xC2\x80\xC2\x9F",
       "Hall?2J??"},
      {"right-to-left override", "Campus\xE2\x80\xAEteNsupmaC", "Campus?teNsupmaC"},
      {"isolate and marks", "\xE2\x81\xA7x\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F", "?x???"},
  };
  // The cache key form of the address: lower case with plain colons, while the fake nmcli below
  // prints it in upper case with escaped colons.
  const std::string ap = "8c:3b:ad:12:34:56";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case. All cases share one access point, so an entry left by an
    // earlier case could answer in place of the service.
    const testing::ScratchDir scratch("lumora-run-text-");
    Session s;
    s.input = {CAMPUS_BUILDINGS.front(), ""};  // another building than the one offered
    RunEnv env = fake_env(s, fake_speed(45.67e6, 10.5e6, 20.0));
    env.cache_file = scratch.file("bssid_cache.json");
    env.runner = [&c](const Command& cmd) -> Result<std::string> {
      if (!cmd.argv.empty() && cmd.argv[0] == "ping") return fixture("ping/linux_loss.txt");
      // Fields are separated by colons, and a colon inside a value is escaped with a backslash.
      // The raw texts go in unescaped, so a new case must contain neither a colon nor a backslash.
      if (cmd.shell_line.rfind("nmcli", 0) == 0) return "yes:" + c.raw + ":72:8C\\:3B\\:AD\\:12\\:34\\:56\n";
      return testing::tool_missing();
    };
    std::string uploaded;
    // Returns the raw text by two routes, as the resolved building and as the reason for a
    // rejection. The raw texts must be valid UTF-8, because dump() throws on anything else.
    env.http = [&c, &uploaded](const HttpRequest& rq) -> Result<HttpReply> {
      if (rq.url.find("/resolve-bssid/") != std::string::npos)
        return HttpReply{200, nlohmann::json{{"confirmed", true}, {"building", c.raw}}.dump()};
      if (rq.url.find("/log-wifi") != std::string::npos) {
        uploaded = rq.body;
        return HttpReply{422, nlohmann::json{{"status", "error"}, {"message", c.raw}}.dump()};
      }
      return HttpReply{200, "{}"};
    };
    // A rejection by the service does not change the exit code.
    EXPECT_EQ(run_program(env), EXIT_OK);
    EXPECT_NE(s.output.find("\nConnected to: " + c.shown + "\n"), std::string::npos) << s.output;
    EXPECT_NE(s.output.find("\n[i] Auto-detected building from BSSID: " + c.shown + "\n"), std::string::npos)
        << s.output;
    EXPECT_NE(s.output.find("\n\n[!] Rejected: " + c.shown + "\n"), std::string::npos) << s.output;
    // Works as a check because each raw text holds at least one character that has to be replaced,
    // so it can never equal its shown form.
    EXPECT_EQ(s.output.find(c.raw), std::string::npos) << "the raw text reached the console";
    // What is sent and cached is the text as it came.
    const nlohmann::json body = nlohmann::json::parse(uploaded, nullptr, false);
    // The parse is told not to throw. If nothing was uploaded, the empty string yields a discarded
    // value, which is not an object, and the test stops here.
    ASSERT_TRUE(body.is_object()) << uploaded;
    EXPECT_EQ(body["ssid"], c.raw);
    // The typed building wins over the detected one in the upload, while the cache keeps the
    // detected one.
    EXPECT_EQ(body["location"], CAMPUS_BUILDINGS.front());
    EXPECT_EQ(_load_cache(env.cache_file), (BssidCache{{ap, c.raw}}));
  }
}

// ---- latency under load ------------------------------------------------------

// A bandwidth client whose two transfers had the round trips of recorded
// ndt7 tests (the upload's own socket's, or the server's view).
SpeedTestClient recorded_speed(LoadRoundTrips trips) {
  SpeedTestClient c = fake_speed(45.67e6, 10.5e6, 20.0);
  c.round_trips = [trips] { return trips; };
  return c;
}

// `output` without its line of what limits the connection.
std::string without_verdict(std::string output) {
  const std::size_t at = output.find("[i] What limits this connection: ");
  if (at != std::string::npos) output.erase(at, output.find('\n', at) + 1 - at);
  return output;
}

TEST(Run, LatencyUnderLoadIsOneLineAfterTheReportAndUploaded) {
  // Recorded on a shaped link: the medians past the first second are
  // 14.99 ms (download, the server's view), 43.388 ms (upload, the client's
  // socket) and 46.5575 ms (upload, the server's view).
  const Ndt7Transfer down = testing::recorded_transfer("ndt7/download_20mbit.jsonl");
  const Ndt7Transfer up = testing::recorded_transfer("ndt7/upload_5mbit.jsonl");
  Ndt7Transfer up_server_only;
  up_server_only.server_rtt = up.server_rtt;
  const RttSeries none;
  struct Case {
    const char* what;
    RttSeries down, up;
    std::optional<std::string> line;
    std::string members;  // the body from download_latency_loaded on
  };
  const Case cases[] = {
      {"both directions", load_round_trips(down, true), load_round_trips(up, false),
       "[i] Latency under load: 15.0 ms downloading, 43.4 ms uploading (idle 20.0 ms)",
       "\"download_latency_loaded\": 14.99, \"upload_latency_loaded\": 43.39, "
       "\"upload_latency_source\": \"client\", \"signal\": 72.0}"},
      {"download only", load_round_trips(down, true), none,
       "[i] Latency under load: 15.0 ms downloading (idle 20.0 ms)",
       "\"download_latency_loaded\": 14.99, \"upload_latency_loaded\": null, "
       "\"upload_latency_source\": null, \"signal\": 72.0}"},
      {"upload only, the server's view", none, load_round_trips(up_server_only, false),
       "[i] Latency under load: 46.6 ms uploading (idle 20.0 ms)",
       "\"download_latency_loaded\": null, \"upload_latency_loaded\": 46.56, "
       "\"upload_latency_source\": \"server\", \"signal\": 72.0}"},
      {"a download too short to count (two seconds of it)",
       load_round_trips(testing::recorded_transfer("ndt7/download_20mbit.jsonl", 8), true), none,
       std::nullopt,
       "\"download_latency_loaded\": null, \"upload_latency_loaded\": null, "
       "\"upload_latency_source\": null, \"signal\": 72.0}"},
  };
  const CommandRunner machine_with_wifi = [](const Command& cmd) -> Result<std::string> {
    if (!cmd.argv.empty() && cmd.argv[0] == "ping") return fixture("ping/linux_loss.txt");
    if (cmd.shell_line.rfind("nmcli", 0) == 0) return fixture("nmcli/connected.txt");
    return testing::tool_missing();
  };
  const HttpClient accepting = [](const HttpRequest&) -> Result<HttpReply> {
    return HttpReply{200, R"({"status": "success"})"};
  };
  // The same run without round trips: its output is the report the line
  // must leave alone.
  Session plain;
  plain.input = {CAMPUS_BUILDINGS.front(), ""};
  RunEnv plain_env = fake_env(plain, fake_speed(45.67e6, 10.5e6, 20.0));
  plain_env.runner = machine_with_wifi;
  plain_env.http = accepting;
  ASSERT_EQ(run_program(plain_env), EXIT_OK);
  EXPECT_EQ(plain.output.find("Latency under load"), std::string::npos);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.input = {CAMPUS_BUILDINGS.front(), ""};
    RunEnv env = fake_env(s, recorded_speed({c.down, c.up}));
    env.runner = machine_with_wifi;
    std::vector<std::string> bodies;
    env.http = [&bodies, &accepting](const HttpRequest& rq) {
      if (rq.url.find("/log-wifi") != std::string::npos) bodies.push_back(rq.body);
      return accepting(rq);
    };
    EXPECT_EQ(run_program(env), EXIT_OK);
    // The line comes right after the report's closing separator, before
    // the link's two lines; taken out, the output is the plain run's.
    const std::string sep_then_line =
        SEP + "\n" + (c.line ? *c.line + "\n" : "") + "[i] Link: 72%\n[i] What limits this connection: ";
    EXPECT_NE(s.output.find(sep_then_line), std::string::npos) << s.output;
    std::string without = s.output;
    if (c.line) without.erase(without.find(*c.line + "\n"), c.line->size() + 1);
    // (What limits the connection reads the latency under load too.)
    EXPECT_EQ(without_verdict(without), without_verdict(plain.output));
    ASSERT_EQ(bodies.size(), 1u);
    // After the signal: a machine with nmcli only knows the access point
    // after the test, nothing of the link's evidence or its gateway.
    const std::string nmcli_only =
        ", \"signal_dbm\": null, \"noise_dbm\": null, \"frequency_mhz\": null, \"channel\": null, "
        "\"channel_width_mhz\": null, \"rx_rate_mbps\": null, \"tx_rate_mbps\": null, \"mcs\": null, "
        "\"spatial_streams\": null, \"tx_retries_percent\": null, \"bssid_end\": \"8c:3b:ad:12:34:56\", "
        "\"gateway_latency\": null, \"gateway_latency_download_loaded\": null, "
        "\"gateway_latency_upload_loaded\": null}";
    EXPECT_EQ(bodies[0].substr(bodies[0].find("\"download_latency_loaded\"")),
              c.members.substr(0, c.members.size() - 1) + nmcli_only);
  }
}

}  // namespace
}  // namespace lumora

namespace lumora {
namespace {

// ---- the Wi-Fi hop -----------------------------------------------------------

std::string replies(int count, double ms) {
  std::string t;
  for (int i = 0; i < count; ++i)
    t += "64 bytes from 10.20.0.1: icmp_seq=" + std::to_string(i + 1) + " ttl=64 time=" + std::to_string(ms) +
         " ms\n";
  return t;
}

// A Linux laptop on a VHT link (iw), its access point's counters read twice,
// a default gateway, and a side echo beside each transfer: the report's two
// lines after the latency line, the upload's members, and the roam that a
// second BSSID shows.
TEST(Run, TheWiFiHopIsReadAroundTheTestToldAndUploaded) {
  const std::string station_before = fixture("iw/station_dump_two_stations.txt");
  std::string station_after = station_before;
  station_after.replace(station_after.find("5778"), 4, "6778");
  station_after.replace(station_after.find("tx retries:     0"), 17, "tx retries:     50");
  struct Case {
    const char* what;
    std::string nmcli_after;         // the link stage's reader after the test
    std::string side_down, side_up;  // the side echoes' text
    const char* verdict;
    const char* gateway_members;  // the body from gateway_latency on
  };
  const std::string nmcli = fixture("nmcli/connected.txt");
  std::string roamed = nmcli;
  const std::string here = "yes:CampusNet:72:8C\\:3B\\:AD\\:12\\:34\\:56";
  roamed.replace(roamed.find(here), here.size(), "yes:CampusNet:70:8C\\:3B\\:AD\\:12\\:34\\:57");
  const Case cases[] = {
      {"a queue at the access point", nmcli, replies(5, 300) + replies(6, 80), replies(3, 5),
       "[i] What limits this connection: the access point's queue: latency rises by 78 ms under load before "
       "it "
       "even leaves the building.",
       "\"gateway_latency\": 2.0, \"gateway_latency_download_loaded\": 80.0, "
       "\"gateway_latency_upload_loaded\": null}"},
      {"a roam during the test", roamed, replies(5, 300) + replies(6, 80), replies(5, 9) + replies(5, 3),
       "[i] What limits this connection: the laptop changed access point during the test; run it again "
       "standing still.",
       "\"gateway_latency\": 2.0, \"gateway_latency_download_loaded\": 80.0, "
       "\"gateway_latency_upload_loaded\": 3.0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.input = {CAMPUS_BUILDINGS.front(), ""};
    RunEnv env = fake_env(s, fake_speed(45.67e6, 10.5e6, 20.0));
    int nmcli_calls = 0, station_calls = 0;
    std::vector<std::string> started;
    env.runner = [&](const Command& cmd) -> Result<std::string> {
      const std::string line = cmd.shell_line;
      std::string args;
      for (const std::string& a : cmd.argv) args += (args.empty() ? "" : " ") + a;
      if (line.rfind("nmcli", 0) == 0) return ++nmcli_calls == 1 ? nmcli : c.nmcli_after;
      if (line.rfind("iw dev", 0) == 0) return std::string("wlp2s0\n");
      if (args == "iw dev wlp2s0 link") return fixture("iw/link_vht.txt");
      if (args == "iw dev wlp2s0 station dump") return ++station_calls == 1 ? station_before : station_after;
      if (args == "ip -4 route show default dev wlp2s0") return fixture("route/ip_route_default.txt");
      if (args == "ping -c 5 10.20.0.1") return replies(5, 2);
      if (!cmd.argv.empty() && cmd.argv[0] == "ping") return fixture("ping/linux_loss.txt");
      return testing::tool_missing();
    };
    env.background = [&](const Command& cmd) -> Result<BackgroundFinish> {
      std::string args;
      for (const std::string& a : cmd.argv) args += (args.empty() ? "" : " ") + a;
      started.push_back(args);
      const std::string text = started.size() == 1 ? c.side_down : c.side_up;
      return BackgroundFinish([text]() -> Result<std::string> { return text; });
    };
    std::vector<std::string> bodies;
    env.http = [&bodies](const HttpRequest& rq) -> Result<HttpReply> {
      if (rq.url.find("/log-wifi") != std::string::npos) bodies.push_back(rq.body);
      return HttpReply{200, R"({"status": "success"})"};
    };
    EXPECT_EQ(run_program(env), EXIT_OK);
    EXPECT_EQ(started, (std::vector<std::string>{"ping -n -i 0.2 10.20.0.1", "ping -n -i 0.2 10.20.0.1"}));
    EXPECT_EQ(station_calls, 2) << "once before and once after the bandwidth test";
    // Right after the report's closing separator (no latency under load
    // here), before the upload's verdict.
    const std::string lines = SEP + "\n[i] Link: 5 GHz, 80 MHz, -54 dBm, PHY 866.7 down / 780.0 up Mbit/s\n" +
                              c.verdict + "\n\n[\u2713]";
    EXPECT_NE(s.output.find(lines), std::string::npos) << s.output;
    // The score and the report's own lines are those of a run without them.
    EXPECT_NE(s.output.find("  Download Speed       45.67 Mbps"), std::string::npos);
    ASSERT_EQ(bodies.size(), 1u);
    const std::string& body = bodies[0];
    EXPECT_NE(
        body.find("\"signal\": 72.0, \"signal_dbm\": -54.0, \"noise_dbm\": null, \"frequency_mhz\": 5220.0, "
                  "\"channel\": null, \"channel_width_mhz\": 80.0, \"rx_rate_mbps\": 866.7, "
                  "\"tx_rate_mbps\": 780.0, \"mcs\": 9.0, \"spatial_streams\": 2.0, "
                  "\"tx_retries_percent\": 4.8, "),
        std::string::npos)
        << body;
    const std::string bssid_end = c.nmcli_after == nmcli ? "8c:3b:ad:12:34:56" : "8c:3b:ad:12:34:57";
    EXPECT_EQ(body.substr(body.find("\"bssid_end\"")),
              "\"bssid_end\": \"" + bssid_end + "\", " + c.gateway_members);
  }
}

}  // namespace
}  // namespace lumora
