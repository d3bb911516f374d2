// The run: link, location, measurements, scoring, device profile, report,
// upload and the closing prompt, strictly in that order.
#include "run.h"

#include <optional>
#include <string>

#include "bssid_resolver.h"
#include "build_config.h"
#include "hop_evidence.h"
#include "link.h"
#include "link_report.h"
#include "link_verdict.h"
#include "locations.h"
#include "probes.h"
#include "report.h"
#include "score.h"
#include "upload.h"
#include "platform/text_util.h"

namespace lumora {
namespace {

void say(const Console& con, const std::string& line) { con.write(line + "\n"); }

// Writes the prompt without a line break and reads one answer; the end of
// input counts as an empty answer.
std::string ask(const Console& con, const std::string& prompt) {
  con.write(prompt);
  return con.read_line().value_or("");
}

// Answers are trimmed of all whitespace, Unicode blanks included, as the
// name match trims them; an answer of only blanks is an empty answer.
std::string trim(const std::string& s) { return trim_text(s); }

// What the run learns about the Wi-Fi hop around the bandwidth test.
struct HopFigures {
  LinkEvidence link;
  std::optional<double> gateway_idle, gateway_download_loaded, gateway_upload_loaded;
  std::optional<double> tx_retries_percent;
  std::optional<std::string> bssid_end;
};

// The figures the rule of what limits a connection reads, from the run's
// own. A percentage is read on the scale of the tool that printed it.
LinkRunFigures verdict_figures(const std::string& os, const LinkInfo& link, const HopFigures& hop,
                               const Speeds& speed, const MetricValues& raw, const MeasuredMask& measured,
                               const std::string& wifi_standard) {
  LinkRunFigures f;
  if (hop.link.signal_dbm) f.signal_dbm = *hop.link.signal_dbm;
  if (const auto percent = signal_percent(link.signal)) f.signal_percent = *percent;
  f.percent_scale = percent_scale_of(os);
  if (hop.link.frequency_mhz) f.frequency_mhz = *hop.link.frequency_mhz;
  f.rx_rate_mbps = hop.link.rx_rate_mbps;
  f.device_wifi_standard = wifi_standard;
  f.download_mbps = raw[DOWNLOAD];
  f.latency_ms = raw[LATENCY];
  if (speed.download_loaded) f.latency_download_loaded_ms = speed.download_loaded->median_ms;
  if (speed.upload_loaded) f.latency_upload_loaded_ms = speed.upload_loaded->median_ms;
  f.gateway_latency_ms = hop.gateway_idle;
  f.gateway_latency_download_loaded_ms = hop.gateway_download_loaded;
  f.gateway_latency_upload_loaded_ms = hop.gateway_upload_loaded;
  if (measured[PACKET_LOSS]) f.packet_loss_percent = raw[PACKET_LOSS];
  if (measured[JITTER]) f.jitter_ms = raw[JITTER];
  f.bssid = link.bssid;
  f.bssid_end = hop.bssid_end;
  return f;
}

void closing_prompt(const Console& con) {
  say(con, "");
  ask(con, "Press Enter to close this window...");
}

}  // namespace

int run_program(const RunEnv& env) {
  const Console& con = env.console;
  if (!env.speed.available) {
    say(con, "Missing dependency. Install all dependencies by running ");
    return EXIT_MISSING_DEPENDENCY;
  }

  // Link stage.
  const LinkInfo link = get_signal_info(env.runner, env.os);
  const std::string dashes(30, '-');
  say(con, dashes);
  // The network's name is chosen by whoever runs the access point: it is
  // shown through display_text, and kept exact for the upload.
  say(con, "Connected to: " + display_text(link.ssid));
  say(con, "Signal Strength: " + display_text(link.signal));
  say(con, dashes);
  // The tool kept the details back: say why, and how to allow them.
  if (const std::string notice = hidden_link_notice(link.hidden); !notice.empty()) say(con, notice);

  // Location stage: the registry first, then the typed name.
  const RegistryEnv reg{env.http, env.server_base, env.cache_file};
  std::string location_name;
  const std::optional<std::string> detected = resolve_building(reg, link.bssid);
  if (detected && !detected->empty()) {
    // The service's or the cache file's text: shown safely, kept exact.
    say(con, "[i] Auto-detected building from BSSID: " + display_text(*detected));
    const std::string answer = trim(ask(con, "Press Enter to confirm, or type a different building: "));
    location_name = answer.empty() ? *detected : answer;
  } else {
    location_name = trim(ask(con, "Enter your current building/location: "));
  }

  // The Wi-Fi hop's evidence before the bandwidth test: the link's figures,
  // the access point's transmit counters, the gateway and its idle round trip.
  HopFigures hop;
  const IwLink iw = env.os == "Linux" ? read_iw_link(env.runner) : IwLink{};
  hop.link = read_link_evidence(env.runner, env.os, link, iw);
  const std::optional<std::string> gateway =
      find_gateway(env.runner, env.os, iw.interface_name, env.gateway_host);
  if (gateway) hop.gateway_idle = gateway_idle_ms(env.runner, env.os, *gateway);
  const StationCounters counters_before = read_station_counters(env.runner, iw.interface_name);
  // Each transfer with the gateway's side echo beside it.
  SpeedTestClient speed_client = env.speed;
  speed_client.download =
      with_side_echo(env.speed.download, env.background, env.os, gateway, &hop.gateway_download_loaded);
  speed_client.upload =
      with_side_echo(env.speed.upload, env.background, env.os, gateway, &hop.gateway_upload_loaded);

  // Measurement stage.
  if (!env.speed.notice.empty()) say(con, env.speed.notice);
  say(con, "[1/3] Speed Test...");
  const Result<Speeds> measured_speed = measure_speed(speed_client);
  if (!measured_speed) {
    // A failed bandwidth test ends the run without a report or upload: a
    // measurement of zeros must never be stored.
    // The reason may name a server or a host from the Locate reply.
    say(con, "[!] Speed test failed: " + display_text(measured_speed.reason()));
    closing_prompt(con);
    return EXIT_SPEED_TEST_FAILED;
  }
  const Speeds& speed = *measured_speed;
  // After the bandwidth test: the counters again, and the access point (the
  // link stage's own reader) to see whether the laptop roamed.
  hop.tx_retries_percent =
      tx_retries_percent(counters_before, read_station_counters(env.runner, iw.interface_name));
  hop.bssid_end = get_signal_info(env.runner, env.os).bssid;
  // The echo probes: a probe that cannot measure says so at once, and the
  // run is then shown but not uploaded.
  MeasuredMask measured = ALL_MEASURED;
  const auto echo_probe = [&](Metric m, const char* name, const Result<double>& r) {
    if (r) return *r;
    measured[m] = false;
    say(con,
        std::string("[!] ") + name + " not measured: " + r.reason() + ". This run will not be uploaded.");
    return 0.0;
  };
  say(con, "[2/3] Jitter...");
  const double jitter =
      echo_probe(JITTER, "Jitter", measure_jitter(env.runner, env.os, env.echo_host, 10, env.jitter_limit_s));
  say(con, "[3/3] Packet Loss...");
  const double loss =
      echo_probe(PACKET_LOSS, "Packet loss",
                 measure_packet_loss(env.runner, env.os, env.echo_host, 20, env.loss_limit_s));
  const bool complete = measured == ALL_MEASURED;

  // Scoring: an unmeasured metric takes no part in the total.
  const MetricValues raw = {speed.download, speed.upload, speed.latency, jitter, loss};
  MetricValues sub{};
  for (int m = 0; m < METRIC_COUNT; ++m) {
    const auto [lo, hi] = THRESHOLDS[static_cast<std::size_t>(m)];
    sub[static_cast<std::size_t>(m)] = score_metric(raw[static_cast<std::size_t>(m)], lo, hi);
  }
  const double total = measured_total(sub, measured);
  const Grade g = grade(total);

  // Device stage.
  const DeviceProfile profile = get_device_profile(env.runner, env.facts);
  std::optional<double> score_adjusted;
  if (complete) {
    score_adjusted = relative_score(sub, raw[DOWNLOAD], profile.wifi_standard);
  } else if (const auto adjusted = adjusted_download_score(raw[DOWNLOAD], profile.wifi_standard)) {
    MetricValues relative = sub;
    relative[DOWNLOAD] = *adjusted;
    score_adjusted = measured_total(relative, measured);
  }

  // Report.
  for (const std::string& line :
       report_lines(raw, sub, total, g, score_adjusted, profile.wifi_standard, measured)) {
    say(con, line);
  }
  // Latency under load: one line outside the report, unscored.
  if (const auto loaded = loaded_latency_line(speed.download_loaded, speed.upload_loaded, speed.latency))
    say(con, *loaded);
  // The Wi-Fi hop: what the link is, and what limits this connection; both
  // left out when the run knows nothing of the link or its gateway.
  const std::optional<std::string> link_text = link_line(hop.link, signal_percent(link.signal));
  if (link_text) say(con, *link_text);
  if (link_text || hop.gateway_idle)
    say(con, link_verdict_line(link_verdict(
                 verdict_figures(env.os, link, hop, speed, raw, measured, profile.wifi_standard))));

  // Upload stage: only a complete run in a recognised building is uploaded,
  // then voted for. An incomplete run ends as a failed speed test does.
  if (!complete) {
    closing_prompt(con);
    return EXIT_PROBE_FAILED;
  }
  if (const std::optional<std::string> matched = get_standard_name(location_name)) {
    ExportData data;
    data.raw = raw;
    data.score = total;
    data.ssid = link.ssid;
    data.bssid = link.bssid;
    data.score_adjusted = score_adjusted;
    data.device_os = profile.os;
    data.device_wifi_standard = profile.wifi_standard;
    if (speed.download_loaded) data.download_latency_loaded = speed.download_loaded->median_ms;
    if (speed.upload_loaded) data.upload_latency_loaded = speed.upload_loaded->median_ms;
    data.upload_latency_source = speed.upload_loaded_source;
    data.signal = signal_percent(link.signal);
    data.link = hop.link;
    data.tx_retries_percent = hop.tx_retries_percent;
    data.bssid_end = hop.bssid_end;
    data.gateway_latency = hop.gateway_idle;
    data.gateway_latency_download_loaded = hop.gateway_download_loaded;
    data.gateway_latency_upload_loaded = hop.gateway_upload_loaded;
    export_to_server(con, env.http, env.server_base, data, *matched);
    submit_bssid_vote(reg, link.bssid, *matched);
  }

  closing_prompt(con);
  return EXIT_OK;
}

RunEnv real_run_env() {
  RunEnv env;
  env.console = std_console();
  env.runner = run_command;
  env.http = http_request;
  env.speed = make_speedtest_client(build::LOCATE_URL);
  env.facts = real_os_facts();
  env.os = env.facts.os_family();
  env.server_base = SERVER_BASE;
  env.cache_file = CACHE_FILE;
  env.echo_host = build::ECHO_HOST;
  env.gateway_host = build::GATEWAY_HOST;
  env.background = start_background;
  return env;
}

}  // namespace lumora
