// The metrics' pure parts: which route label a request target gets, the
// listener's address setting, and the scrape's text for known counts; and the
// settings of the metrics and of the proxy sign-in.
#include <gtest/gtest.h>

#include <variant>

#include "http/metrics.h"
#include "rules/listen_address.h"
#include "http/metrics_server.h"
#include "rules/settings.h"
#include "result_text.h"

namespace lumora::service {
namespace {

TEST(Metrics, RouteLabelsComeFromAFixedSet) {
  struct Case {
    const char* target;
    const char* collector;
    const char* ndt7;
  };
  const Case cases[] = {
      {"/log-wifi", "/log-wifi", "other"},
      {"/resolve-bssid/aa:bb:cc:dd:ee:ff", "/resolve-bssid", "other"},
      {"/resolve-bssid/", "/resolve-bssid", "other"},
      {"/vote-bssid?x=1", "/vote-bssid", "other"},
      {"/dashboard/api/building?name=Library", "/dashboard/api/building", "other"},
      {"/dashboard/api/unknown", "/dashboard/api/other", "other"},
      {"/dashboard/static/app.js", "/dashboard/static", "other"},
      {"/dashboard/login", "/dashboard/login", "other"},
      {"/ndt/v7/download?client_name=x", "other", "/ndt/v7/download"},
      {"/v2/nearest/ndt/ndt7", "other", "/v2/nearest/ndt/ndt7"},
      {"/log-wifi\xff\"}", "other", "other"},
      {"", "other", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collector_route(c.target), c.collector) << c.target;
    EXPECT_EQ(ndt7_route(c.target), c.ndt7) << c.target;
  }
}

TEST(Metrics, ListenAddressSetting) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
    unsigned short port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"[::1]:0", "::1", 0},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"::1:9464", nullptr, 0},
      {"localhost:9464", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:9x", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto got = parse_listen_address(c.text);
    if (!c.address) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.reason();
    EXPECT_EQ(got->address, c.address);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(Metrics, ScrapeTextForKnownCounts) {
  const MetricsPtr m = make_metrics();
  count_request(m.get(), MetricsListener::collector, "/log-wifi", 200, 0.004);
  count_request(m.get(), MetricsListener::collector, "/log-wifi", 200, 0.3);
  count_request(m.get(), MetricsListener::collector, "/log-wifi", 429, 20);
  count_request(m.get(), MetricsListener::ndt7, "/ndt/v7/upload", 101, 0.001);
  count_ndt7_refused(m.get(), "rate");
  count_login_failure(m.get());
  count_request(nullptr, MetricsListener::collector, "/log-wifi", 200, 1);  // metrics off: nothing
  MetricsGauges g;
  g.ndt7_tests_running = [] { return std::size_t{3}; };
  const std::string text = render_metrics(*m, g);
  for (const char* line : {
           "# TYPE lumora_requests_total counter\n",
           "lumora_requests_total{listener=\"collector\",route=\"/log-wifi\",status=\"200\"} 2\n",
           "lumora_requests_total{listener=\"collector\",route=\"/log-wifi\",status=\"429\"} 1\n",
           "lumora_requests_total{listener=\"ndt7\",route=\"/ndt/v7/upload\",status=\"101\"} 1\n",
           "# TYPE lumora_request_duration_seconds histogram\n",
           // Buckets are cumulative; 20 s lands only in +Inf.
           "lumora_request_duration_seconds_bucket{listener=\"collector\",route=\"/log-wifi\",le=\"0.001\"} "
           "0\n",
           "lumora_request_duration_seconds_bucket{listener=\"collector\",route=\"/log-wifi\",le=\"0.005\"} "
           "1\n",
           "lumora_request_duration_seconds_bucket{listener=\"collector\",route=\"/log-wifi\",le=\"0.5\"} "
           "2\n",
           "lumora_request_duration_seconds_bucket{listener=\"collector\",route=\"/log-wifi\",le=\"10\"} 2\n",
           "lumora_request_duration_seconds_bucket{listener=\"collector\",route=\"/log-wifi\",le=\"+Inf\"} "
           "3\n",
           "lumora_request_duration_seconds_count{listener=\"collector\",route=\"/log-wifi\"} 3\n",
           "lumora_ndt7_tests_refused_total{reason=\"rate\"} 1\n",
           "lumora_ndt7_tests_refused_total{reason=\"busy\"} 0\n",
           "lumora_dashboard_login_failures_total 1\n",
           "lumora_ndt7_tests_running 3\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  // A figure with no source is left out, not shown as 0.
  EXPECT_EQ(text.find("lumora_write_queue_depth"), std::string::npos);
  EXPECT_EQ(text.find("lumora_database_volume_free_bytes"), std::string::npos);
}

TEST(Metrics, SettingsOfMetricsAndProxySignIn) {
  struct Case {
    std::vector<std::string> args;
    const char* refusal;  // part of the message; empty: accepted
  };
  const std::string pw = "--dashboard-password-file";
  const Case cases[] = {
      {{"--metrics-listen", "127.0.0.1:9464"}, ""},
      {{"--metrics-listen", "9464"}, "ADDRESS:PORT"},
      {{"--metrics-listen", "localhost:9464"}, "not an IP address"},
      {{pw, "/p", "--dashboard-user-header", "X-Remote-User"}, ""},
      {{"--dashboard-user-header", "X-Remote-User"}, "needs the dashboard"},
      {{pw, "/p", "--dashboard-user-header", "X-Remote-User", "--tls-cert", "c", "--tls-key", "k"},
       "needs --trusted-proxy"},
      {{pw, "/p", "--dashboard-user-header", "X Remote"}, "a header name"},
      {{pw, "/p", "--dashboard-user-header", "U", "--dashboard-group-header", "G", "--dashboard-groups",
        "a,b"},
       ""},
      {{pw, "/p", "--dashboard-user-header", "U", "--dashboard-groups", "a"},
       "needs --dashboard-group-header"},
      {{pw, "/p", "--dashboard-group-header", "G"}, "need --dashboard-user-header"},
      {{pw, "/p", "--dashboard-user-header", "U", "--dashboard-group-header", "G", "--dashboard-groups", ","},
       "at least one group"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--secret-file", "/s"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = parse_settings(args);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    if (*c.refusal == '\0') {
      EXPECT_TRUE(r.ok() && std::holds_alternative<ServerSettings>(*r)) << label << ": " << failure_of(r);
      continue;
    }
    ASSERT_FALSE(r.ok()) << label;
    EXPECT_NE(r.reason().find(c.refusal), std::string::npos) << label << ": " << r.reason();
  }
  const auto groups = std::get<ServerSettings>(
      *parse_settings({"--secret-file", "/s", pw, "/p", "--dashboard-user-header", "U",
                       "--dashboard-group-header", "G", "--dashboard-groups", "wifi-admins,,noc"}));
  EXPECT_EQ(groups.dashboard_groups, (std::vector<std::string>{"wifi-admins", "noc"}));
}

}  // namespace
}  // namespace lumora::service
