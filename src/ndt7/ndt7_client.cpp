// The five operations of the ndt7 client over whichever transport this
// platform has.
#include "ndt7/ndt7_client.h"

#include <memory>
#include <utility>
#include <vector>

#include "build_config.h"

namespace lumora {
namespace {

struct ClientState {
  Ndt7ClientOptions opt;
  bool secure_ready = false;
  std::vector<ndt7::Target> targets;
  std::size_t selected = 0;  // index into targets of the server in use
  bool have_download = false;
  std::optional<std::int64_t> min_rtt_us;
  double connect_ms = 0;
  LoadRoundTrips trips;
};

// Tries the servers from the selected one on until one sets up the
// WebSocket; the servers that refuse are skipped, a failure after the
// handshake ends the test.
Result<Ndt7Transfer> run_on_servers(ClientState& st, bool download) {
  std::string refusals;
  for (std::size_t i = st.selected; i < st.targets.size(); ++i) {
    const ndt7::Target& t = st.targets[i];
    const std::string& url = download ? t.download_url : t.upload_url;
    const std::string name = t.machine.empty() ? url.substr(0, url.find('?')) : t.machine;
    const std::optional<ndt7::Url> parsed = ndt7::parse_url(url);
    std::string why;
    if (!parsed) {
      why = "not a WebSocket address";
    } else if (parsed->scheme != "ws" && parsed->scheme != "wss") {
      why = "not a WebSocket address";
    } else {
      const Status allowed = ndt7::check_url_allowed(*parsed, st.opt.loopback_only);
      if (!allowed) why = allowed.reason();
    }
    if (why.empty()) {
      const Result<Ndt7Test> set_up = download ? ndt7_download(st.opt, url) : ndt7_upload(st.opt, url);
      if (set_up) {
        st.selected = i;
        const Ndt7Test& test = *set_up;
        if (!test) return fail(test.reason() + " (server " + name + ")");
        return test;
      }
      why = set_up.reason();
    }
    refusals += (refusals.empty() ? "" : "; ") + name + ": " + why;
  }
  return fail("no test server accepted the " + std::string(download ? "download" : "upload") + " test (" +
              (refusals.empty() ? "none left" : refusals) + ")");
}

}  // namespace

RttSeries load_round_trips(const Ndt7Transfer& t, bool download) {
  if (!download && !t.client_rtt.empty()) return {t.client_rtt, RttSource::Client};
  if (!t.server_rtt.empty()) return {t.server_rtt, RttSource::Server};
  return {};
}

SpeedTestClient make_ndt7_client(Ndt7ClientOptions opt) {
  if (opt.client_version.empty()) opt.client_version = build::VERSION;
  auto st = std::make_shared<ClientState>();
  st->opt = std::move(opt);

  SpeedTestClient c;
  c.available = true;
  c.notice = st->opt.notice;

  c.create_secure = [st]() -> Status {
    const std::optional<ndt7::Url> locate = ndt7::parse_url(st->opt.locate_url);
    if (!locate || locate->scheme != "https") {
      return fail("the server-locating address is not an https:// URL: " + st->opt.locate_url);
    }
    if (const Status allowed = ndt7::check_url_allowed(*locate, st->opt.loopback_only); !allowed)
      return allowed;
    if (const Status tls = ndt7_prepare_tls(st->opt); !tls) return tls;
    st->secure_ready = true;
    return Done{};
  };

  c.select_best_server = [st]() -> Status {
    if (!st->secure_ready) return fail("the client was not created in its secure mode");
    HttpRequest req;
    req.url = ndt7::locate_request_url(st->opt.locate_url, st->opt.client_name, st->opt.client_version);
    req.ca_file = st->opt.ca_file;
    req.time_limit_s = st->opt.connect_timeout_s;
    req.headers = {{"Accept", "application/json"},
                   {"User-Agent", st->opt.client_name + "/" + st->opt.client_version +
                                      " (campus Wi-Fi quality meter; ndt7)"}};
    const Result<HttpReply> res = st->opt.http(req);
    if (!res) return fail("cannot reach the server-locating service: " + res.reason());
    const Result<std::vector<ndt7::Target>> located =
        ndt7::parse_locate_reply(res.value().status, res.value().body, st->opt.loopback_only);
    if (!located) return located.failure();
    st->targets = *located;
    st->selected = 0;
    st->have_download = false;
    st->trips = {};
    return Done{};
  };

  c.download = [st]() -> Result<double> {
    if (st->targets.empty()) return fail("no test server was selected");
    const Result<Ndt7Transfer> ran = run_on_servers(*st, true);
    if (!ran) return ran.failure();
    const Ndt7Transfer& t = *ran;
    if (t.bytes == 0 || t.seconds <= 0) return fail("the download test received no data");
    st->have_download = true;
    st->min_rtt_us = t.min_rtt_us;
    st->connect_ms = t.connect_ms;
    st->trips.download = load_round_trips(t, true);
    return 8.0 * static_cast<double>(t.bytes) / t.seconds;
  };

  c.upload = [st]() -> Result<double> {
    if (st->targets.empty()) return fail("no test server was selected");
    const Result<Ndt7Transfer> ran = run_on_servers(*st, false);
    if (!ran) return ran.failure();
    const Ndt7Transfer& t = *ran;
    double server_bps = 0;
    if (t.last_server && t.last_server->bytes_received && t.last_server->tcp_elapsed_us) {
      server_bps = ndt7::bits_per_second(*t.last_server->bytes_received, *t.last_server->tcp_elapsed_us);
    }
    double bps = 0;
    if (server_bps > 0) {
      bps = server_bps;
    } else if (t.bytes > 0 && t.seconds > 0) {
      bps = 8.0 * static_cast<double>(t.bytes) / t.seconds;  // the server sent no figures
    } else {
      return fail("the upload test sent no data");
    }
    if (st->connect_ms <= 0) st->connect_ms = t.connect_ms;
    st->trips.upload = load_round_trips(t, false);
    return bps;
  };

  c.latency = [st]() -> Result<double> {
    if (st->min_rtt_us && *st->min_rtt_us > 0) return static_cast<double>(*st->min_rtt_us) / 1000.0;
    // A server that sends no TCP figures: the TCP connect time is one round trip.
    if (st->connect_ms > 0) return st->connect_ms;
    return fail("no latency was measured");
  };

  c.round_trips = [st]() -> LoadRoundTrips { return st->trips; };
  return c;
}

}  // namespace lumora
