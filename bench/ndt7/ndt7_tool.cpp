// The benchmark's two ends: our ndt7 server and our ndt7 client as small
// programs, so each can run in its own network namespace.
//   ndt7_tool serve ADDRESS PORT CERT KEY SECONDS
//   ndt7_tool client LOCATE_URL CA_FILE SECONDS [both|download|upload [GATEWAY]]
// The client prints one JSON line: download and upload Mbit/s, latency ms,
// its own CPU seconds and peak resident memory, and for each direction the
// latency under load as the client reports it (median, p90, the sample
// source and the raw samples) with the wall-clock times the direction's
// call began and ended, so that a side reference (ping) can be lined up.
// With GATEWAY, the client's gateway probes run as in a Linux run: the idle
// echo before the transfers and the side echo around each, their figures
// under "gateway" (null where the probe gave none).
#include <sys/resource.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "hop_evidence.h"
#include "ndt7/loaded_latency.h"
#include "ndt7/ndt7_server.h"
#include "ndt7/ndt7_client.h"
#include "platform/background_command.h"
#include "platform/run_command.h"

// The speed-test operations' failure reasons as text ("" for success).
static std::string failure_text(const lumora::Status& s) { return s ? std::string() : s.reason(); }
static std::string take_figure(const lumora::Result<double>& r, double& out) {
  if (!r) return r.reason();
  out = *r;
  return {};
}

// Seconds since the Unix epoch, as ping -D prints them.
static double wall_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

static const char* source_text(lumora::RttSource s) {
  switch (s) {
    case lumora::RttSource::Client:
      return "client";
    case lumora::RttSource::Server:
      return "server";
    case lumora::RttSource::None:
      break;
  }
  return "none";
}

// One direction's latency under load, by the client's own rule.
static nlohmann::json loaded_json(const lumora::RttSeries& series, double idle_ms, double t0, double t1) {
  nlohmann::json j;
  j["source"] = source_text(series.source);
  j["wall_start"] = t0;
  j["wall_end"] = t1;
  nlohmann::json raw = nlohmann::json::array();
  for (const lumora::RttSample& s : series.samples) raw.push_back({s.elapsed_us, s.rtt_us});
  j["samples"] = raw;
  const lumora::Result<lumora::LoadedLatency> figure = lumora::loaded_latency(series.samples, idle_ms);
  if (figure) {
    j["median_ms"] = figure->median_ms;
    j["p90_ms"] = figure->p90_ms;
    j["count"] = figure->samples;
  } else {
    j["error"] = figure.reason();
  }
  return j;
}

static nlohmann::json figure_json(const std::optional<double>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

namespace {

int serve(char** argv) {
  boost::asio::io_context io;
  lumora::service::Ndt7Options opt;
  opt.address = argv[0];
  opt.port = static_cast<unsigned short>(std::atoi(argv[1]));
  opt.cert_file = argv[2];
  opt.key_file = argv[3];
  opt.test_seconds = std::atof(argv[4]);
  opt.starts_per_minute = 0;  // one client address starts every test of the bench
  const auto started = lumora::service::start_ndt7_server(io, opt);
  if (!started) {
    std::fprintf(stderr, "ndt7_tool: %s\n", started.reason().c_str());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  std::fprintf(stderr, "ndt7_tool: serving on %s:%u\n", opt.address.c_str(), started->port);
  io.run();
  return 0;
}

int client(char** argv) {
  lumora::Ndt7ClientOptions opt;
  opt.locate_url = argv[0];
  opt.ca_file = argv[1];
  opt.upload_s = std::atof(argv[2]);
  opt.download_max_s = opt.upload_s + 3;
  lumora::SpeedTestClient c = lumora::make_ndt7_client(opt);
  nlohmann::json out;
  const std::string phase = argv[3] != nullptr ? argv[3] : "both";
  // The gateway's probes, by the client's own functions (os "Linux").
  std::optional<std::string> gateway;
  if (argv[3] != nullptr && argv[4] != nullptr) gateway = argv[4];
  std::optional<double> gw_idle, gw_down, gw_up;
  if (gateway) {
    gw_idle = lumora::gateway_idle_ms(lumora::run_command, "Linux", *gateway);
    c.download = lumora::with_side_echo(c.download, lumora::start_background, "Linux", gateway, &gw_down);
    c.upload = lumora::with_side_echo(c.upload, lumora::start_background, "Linux", gateway, &gw_up);
  }
  double down = 0, up = 0, ms = 0;
  double down_t[2] = {0, 0}, up_t[2] = {0, 0};
  std::string err = failure_text(c.create_secure());
  if (err.empty()) err = failure_text(c.select_best_server());
  if (err.empty() && phase != "upload") {
    down_t[0] = wall_now();
    err = take_figure(c.download(), down);
    down_t[1] = wall_now();
  }
  if (err.empty() && phase != "download") {
    up_t[0] = wall_now();
    err = take_figure(c.upload(), up);
    up_t[1] = wall_now();
  }
  if (err.empty() && phase != "upload") err = take_figure(c.latency(), ms);
  if (err.empty()) {
    const lumora::LoadRoundTrips trips = c.round_trips();
    if (phase != "upload") out["loaded_download"] = loaded_json(trips.download, ms, down_t[0], down_t[1]);
    if (phase != "download") out["loaded_upload"] = loaded_json(trips.upload, ms, up_t[0], up_t[1]);
  }
  if (gateway)
    out["gateway"] = {{"host", *gateway},
                      {"idle_ms", figure_json(gw_idle)},
                      {"download_loaded_ms", figure_json(gw_down)},
                      {"upload_loaded_ms", figure_json(gw_up)}};
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  out["error"] = err;
  out["download_mbps"] = down / 1e6;
  out["upload_mbps"] = up / 1e6;
  out["latency_ms"] = ms;
  out["cpu_s"] = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  out["maxrss_kb"] = ru.ru_maxrss;
  std::printf("%s\n", out.dump().c_str());
  return err.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 7) return serve(argv + 2);
  if (mode == "client" && (argc >= 5 && argc <= 7)) return client(argv + 2);
  std::fprintf(stderr,
               "usage: ndt7_tool serve ADDRESS PORT CERT KEY SECONDS\n"
               "       ndt7_tool client LOCATE_URL CA_FILE SECONDS [both|download|upload [GATEWAY]]\n");
  return 2;
}
