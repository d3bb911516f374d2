// lumora-server: the collection service and the ndt7 measurement server on
// one set of I/O threads.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include "http/collector.h"
#include "http/conn_limit.h"
#include "dashboard/dashboard.h"
#include "http/metrics.h"
#include "http/listen.h"
#include "rules/listen_address.h"
#include "http/metrics_server.h"
#include "ndt7/ndt7_server.h"
#include "rules/settings.h"
#include "rules/registry_rule.h"
#include "store/db.h"
#include "dashboard/stats.h"
#include "store/store.h"
#include "store/write_queue.h"

using namespace lumora::service;

namespace {
void say(const std::string& s) {
  const std::string line = "lumora-server: " + s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string(argv[1]) == "--hash-password")
    return hash_password_command(std::cin, std::cout, std::cerr);
  auto parsed = parse_settings(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    say(parsed.reason() + " (see --help)");
    return 2;
  }
  if (std::holds_alternative<ShowHelp>(*parsed)) {
    std::fputs(HELP_TEXT, stdout);
    return 0;
  }
  if (std::holds_alternative<ShowVersion>(*parsed)) {
    std::fputs("lumora-server " LUMORA_VERSION "\n", stdout);
    return 0;
  }
  ServerSettings settings = std::get<ServerSettings>(*parsed);
  raise_descriptor_limit();  // the default connection caps are sized from it

  auto secret = load_secret(settings.secret_file);
  if (!secret) {
    say(secret.reason());
    return 1;
  }
  settings.collector.secret = *secret;

  auto opened = open_store(settings.database);
  if (!opened) {
    say("cannot open the database: " + opened.reason());
    return 1;
  }
  StorePtr store = std::move(opened).take();
  Housekeeping housekeeping;
  housekeeping.retention_ms = settings.retention_days * 24LL * 60 * 60 * 1000;
  housekeeping.upload_window_ms = settings.collector.vote_rules.upload_window_ms;
  housekeeping.vote_cap_ms = VOTE_CAP_SPAN_MS;
  WriteQueuePtr queue = start_write_queue(*store, settings.queue_size, settings.batch_max, housekeeping);
  // Counted only when someone can read them.
  MetricsPtr metrics = settings.metrics_listen.empty() ? nullptr : make_metrics();
  settings.collector.metrics = metrics.get();
  MetricsGauges gauges;
  DashboardPtr dashboard;
  if (!settings.dashboard_password_file.empty()) {
    DashboardOptions dopt;
    if (metrics) dopt.on_login_failure = [m = metrics.get()] { count_login_failure(m); };
    dopt.proxy_sign_in = !settings.collector.dashboard_user_header.empty();
    dopt.allowed_groups = settings.dashboard_groups;
    auto d = open_dashboard(settings.database, settings.dashboard_password_file, dopt);
    if (!d) {
      say(d.reason());
      return 1;
    }
    dashboard = std::move(d).take();
    settings.collector.dashboard = dashboard.get();
  }

  // The free-space floor watches the SQLite file's volume; a PostgreSQL
  // server's disk is its own to watch.
  const DatabaseAddress at = parse_database_address(settings.database);
  if (!at.postgresql) {
    const std::string folder = std::filesystem::absolute(at.target).parent_path().string();
    settings.collector.disk_space = [folder] { return read_disk_space(folder); };
  }
  std::string campus;
  for (const auto& n : settings.collector.clients.campus)
    campus += (campus.empty() ? "" : ", ") + n.network.to_string() + "/" + std::to_string(n.prefix);
  say("campus networks (every address its own client; only these vote): " + campus +
      (settings.campus_given ? "" : " -- the private ranges and loopback, as no --campus-net was given"));

  boost::asio::io_context io(static_cast<int>(settings.threads));
  auto started = start_collector(io, settings.collector, *store, *queue);
  if (!started) {
    say(started.reason());
    return 1;
  }
  say(std::string("collection service listening on ") + settings.collector.address + " port " +
      std::to_string(started->port) + (settings.collector.cert_file.empty() ? " (http)" : " (https)") +
      ", store " + store_kind(*store) + (dashboard ? ", dashboard at /dashboard/" : ""));
  if (settings.ndt7) {
    Ndt7Options n;
    n.address = settings.collector.address;
    n.port = settings.ndt7_port;
    n.cert_file = settings.collector.cert_file;
    n.key_file = settings.collector.key_file;
    n.test_seconds = settings.ndt7_seconds;
    n.max_tests = settings.ndt7_max_tests;
    n.starts_per_minute = settings.ndt7_starts_per_minute;
    n.max_connections = settings.collector.max_connections;
    n.max_connections_per_client = settings.collector.max_connections_per_client;
    n.tls_handshake_timeout = settings.collector.tls_handshake_timeout;
    n.request_timeout = settings.collector.request_timeout;
    n.metrics = metrics.get();
    auto nd = start_ndt7_server(io, n);
    if (!nd) {
      say("cannot start the ndt7 measurement server: " + nd.reason());
      return 1;
    }
    gauges.ndt7_connections = nd->connections;
    gauges.ndt7_tests_running = nd->tests_running;
    say("ndt7 measurement server listening on " + n.address + " port " + std::to_string(nd->port));
  }

  if (metrics) {
    gauges.collector_connections = [c = started->collector] { return collector_connections(*c); };
    gauges.write_queue = [q = queue.get()] { return write_queue_stats(*q); };
    gauges.disk = settings.collector.disk_space;
    auto stats = open_stats(settings.database);
    if (!stats) {
      say("cannot open the database for the metrics: " + stats.reason());
      return 1;
    }
    const std::shared_ptr<StatsDb> shared_stats(std::move(stats).take());
    gauges.buildings = cached_building_figures(shared_stats, std::chrono::seconds(60));
    gauges.access_points = cached_access_point_counts(shared_stats, std::chrono::seconds(60));
    const ListenAddress at_metrics = parse_listen_address(settings.metrics_listen).value();
    MetricsListenOptions mo;
    mo.address = at_metrics.address;
    mo.port = at_metrics.port;
    mo.render = [m = metrics, gauges] { return render_metrics(*m, gauges); };
    auto listening = start_metrics_listener(io, mo);
    if (!listening) {
      say("cannot start the metrics listener: " + listening.reason());
      return 1;
    }
    say("metrics at http://" + settings.metrics_listen.substr(0, settings.metrics_listen.rfind(':')) + ":" +
        std::to_string(*listening) + "/metrics (plain HTTP)");
  }

  // SIGHUP (a closed terminal, or an operator's reload habit) stops the same
  // way: nothing acknowledged or queued is lost.
  boost::asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    const char* name = sig == SIGTERM ? "TERM" : sig == SIGINT ? "INT" : "HUP";
    say(std::string("signal ") + name + ": finishing requests in flight");
    stop_collector(*started->collector, settings.shutdown_grace, [&io] { io.stop(); });
  });

  // The handlers catch what they throw; should something still escape one,
  // it is logged and the thread goes back to the loop, so one bad request
  // cannot end the service for everyone.
  auto run_io = [&io] {
    for (;;) {
      try {
        io.run();
        return;  // stopped
      } catch (const std::exception& e) {
        say(std::string("internal error escaped a handler: ") + e.what());
      } catch (...) {
        say("internal error escaped a handler");
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < settings.threads; ++i) threads.emplace_back(run_io);
  run_io();
  for (auto& t : threads) t.join();
  // Queued writes are committed first: dashboard work still queued (long
  // statistics) must not hold them up until a supervisor's kill.
  queue.reset();
  dashboard.reset();  // its workers end before the I/O context goes
  store.reset();
  say("stopped; database closed");
  return 0;
}
