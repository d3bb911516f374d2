// lumora-server: the collection service and the ndt7 measurement server on
// one set of I/O threads.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "http/collector.h"
#include "base/log_escape.h"
#include "http/conn_limit.h"
#include "dashboard/ap_inventory_file.h"
#include "dashboard/dashboard.h"
#include "http/metrics.h"
#include "http/listen.h"
#include "rules/listen_address.h"
#include "http/metrics_server.h"
#include "ndt7/ndt7_server.h"
#include "rules/settings.h"
#include "rules/settings_file.h"
#include "rules/registry_rule.h"
#include "store/db.h"
#include "store/disk_reserve.h"
#include "dashboard/stats.h"
#include "store/store.h"
#include "store/write_queue.h"

using namespace lumora::service;

namespace {
void say(const std::string& s) {
  const std::string line = "lumora-server: " + s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A settings file's text, at most SETTINGS_FILE_MAX_BYTES and one more to
// tell that it is longer.
lumora::Result<std::string> read_settings_file(const std::string& path) {
  const auto cannot = [] { return lumora::fail(std::string("cannot read it: ") + std::strerror(errno)); };
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return cannot();
  std::string text(SETTINGS_FILE_MAX_BYTES + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return cannot();
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string(argv[1]) == "--hash-password")
    return hash_password_command(std::cin, std::cout, std::cerr);
  const auto args = with_settings_file(std::vector<std::string>(argv + 1, argv + argc), read_settings_file);
  if (!args) {
    say(args.reason());
    return 2;
  }
  auto parsed = parse_settings(*args);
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
  if (const std::string note = defaults_taken(*args, settings); !note.empty()) say(note);
  raise_descriptor_limit();  // the default connection caps are sized from it

  auto secret = load_secret(settings.secret_file);
  if (!secret) {
    say(secret.reason());
    return 1;
  }
  settings.collector.secret = *secret;

  // SQLite: the disk reserve beside the database, given back when a write
  // meets a full disk, and the free-space floor on its volume, read by the
  // writer before each batch. A PostgreSQL server's disk is its own to watch.
  const DatabaseAddress at = parse_database_address(settings.database);
  DiskReservePtr reserve;
  std::function<bool()> on_disk_full;
  WriteFloor floor;
  if (!at.postgresql) {
    const std::filesystem::path file = std::filesystem::absolute(at.target);
    const std::string folder = file.parent_path().string();
    if (settings.disk_reserve_bytes > 0) {
      reserve = open_disk_reserve(file.string() + ".reserve", settings.disk_reserve_bytes);
      on_disk_full = [reserve] { return give_back_disk_reserve(*reserve); };
    }
    settings.collector.disk_space = [folder, reserve] {
      auto d = read_disk_space(folder);
      if (d && reserve) d->held_back = disk_reserve_missing(*reserve);
      return d;
    };
    floor.guard = make_disk_guard(settings.collector.disk_space, settings.collector.min_free_bytes);
    settings.collector.disk_guard = floor.guard;
    if (reserve)
      floor.upkeep = [folder, reserve, configured = settings.collector.min_free_bytes] {
        if (disk_reserve_missing(*reserve) == 0) return;
        if (const auto d = read_disk_space(folder))
          remake_disk_reserve(*reserve, d->free_bytes, disk_floor_bytes(*d, configured));
      };
  }

  auto opened = open_store(settings.database, on_disk_full);
  if (!opened) {
    say("cannot open the database: " + log_escaped(opened.reason()));
    return 1;
  }
  StorePtr store = std::move(opened).take();
  Housekeeping housekeeping;
  housekeeping.retention_ms = settings.retention_days * 24LL * 60 * 60 * 1000;
  housekeeping.upload_window_ms = settings.collector.vote_rules.upload_window_ms;
  housekeeping.vote_cap_ms = VOTE_CAP_SPAN_MS;
  WriteQueuePtr queue =
      start_write_queue(*store, settings.queue_size, settings.batch_max, housekeeping, std::move(floor));
  // Counted only when someone can read them.
  MetricsPtr metrics = settings.metrics_listen.empty() ? nullptr : make_metrics();
  settings.collector.metrics = metrics.get();
  DashboardPtr dashboard;
  std::shared_ptr<ApInventoryFile> inventory;  // the access points' names, when a file is given
  if (!settings.dashboard_password_file.empty()) {
    DashboardOptions dopt;
    if (metrics) dopt.on_login_failure = [m = metrics.get()] { count_login_failure(m); };
    dopt.proxy_sign_in = !settings.collector.dashboard_user_header.empty();
    dopt.allowed_groups = settings.dashboard_groups;
    if (!settings.access_points_file.empty()) {
      auto opened_inventory = open_ap_inventory_file(settings.access_points_file);
      if (!opened_inventory) {
        say(opened_inventory.reason());
        return 1;
      }
      inventory = *opened_inventory;
      dopt.access_points = inventory;
    }
    dopt.on_disk_full = on_disk_full;
    auto d = open_dashboard(settings.database, settings.dashboard_password_file, dopt);
    if (!d) {
      say(log_escaped(d.reason()));
      return 1;
    }
    dashboard = std::move(d).take();
    settings.collector.dashboard = dashboard.get();
  }

  std::string campus;
  for (std::size_t i = 0; i < settings.collector.clients.campus.size(); ++i) {
    const auto& n = settings.collector.clients.campus[i];
    campus += (campus.empty() ? "" : ", ") + n.network.to_string() + "/" + std::to_string(n.prefix);
    const auto& identity = settings.collector.clients.identity;
    if (i < identity.size() && identity[i] < (n.network.is_v4() ? 32u : 128u))
      campus += ",identity=" + std::to_string(identity[i]);
  }
  say("campus networks (every address its own client, or every /N with identity=N; only these vote): " +
      campus +
      (settings.campus_given ? "" : " -- the private ranges and loopback, as no --campus-net was given"));

  boost::asio::io_context io(static_cast<int>(settings.threads));
  // What /metrics reads holds the listeners (the collector among them), so
  // it goes before the I/O context they were made on.
  MetricsGauges gauges;
  if (inventory) watch_ap_inventory_file(io, inventory, settings.access_points_check);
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
    n.trusted_proxies = settings.collector.trusted_proxies;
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
      say("cannot open the database for the metrics: " + log_escaped(stats.reason()));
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
