// The service's settings: defaults, and a refusal for each bad one.
#include <gtest/gtest.h>

#include "rules/settings.h"
#include "result_text.h"

namespace lumora::service {
namespace {

TEST(Settings, DefaultsAndRefusals) {
  auto ok = parse_settings({"--secret-file", "/s"});
  ASSERT_TRUE(ok.ok() && std::holds_alternative<ServerSettings>(*ok)) << failure_of(ok);
  const auto& s = std::get<ServerSettings>(*ok);
  EXPECT_EQ(s.collector.address, "127.0.0.1");
  EXPECT_EQ(s.collector.port, 8443);
  EXPECT_EQ(s.database, "sqlite:lumora.db");
  EXPECT_TRUE(s.ndt7);
  EXPECT_EQ(s.ndt7_port, 4443);
  EXPECT_EQ(s.collector.trusted_proxies.size(), 2u);
  EXPECT_FALSE(s.campus_given);
  EXPECT_EQ(s.collector.clients.campus.size(), default_campus_networks().size());
  EXPECT_EQ(s.collector.clients.outside_v6_prefix, 56u);
  EXPECT_EQ(s.collector.daily_uploads, 100);
  EXPECT_EQ(s.collector.daily_uploads_per_prefix, 5000);
  EXPECT_TRUE(s.collector.clients.identity.empty());  // every campus address its own client
  EXPECT_EQ(s.collector.min_free_bytes, 0u);
  EXPECT_EQ(s.disk_reserve_bytes, 8u * 1024 * 1024);
  EXPECT_TRUE(s.collector.dashboard_nets.empty());
  EXPECT_EQ(s.ndt7_starts_per_minute, 6.0);
  EXPECT_EQ(s.collector.vote_rules.upload_window_ms, 15 * 60 * 1000);
  EXPECT_EQ(s.collector.vote_rules.daily_bssids, 20);
  EXPECT_EQ(s.retention_days, 400);

  auto full = parse_settings({"--listen",
                              "::",
                              "--port",
                              "9443",
                              "--tls-cert",
                              "c.pem",
                              "--tls-key",
                              "k.pem",
                              "--database",
                              "postgresql://u@h/db",
                              "--secret-file",
                              "/s",
                              "--trusted-proxy",
                              "10.0.0.0/8",
                              "--no-ndt7",
                              "--rate-limit",
                              "0",
                              "--request-timeout-ms",
                              "500",
                              "--quiet",
                              "--vote-window-minutes",
                              "5",
                              "--vote-daily-bssids",
                              "3",
                              "--retention-days",
                              "0",
                              "--campus-net",
                              "2001:db8:1::/48",
                              "--campus-net",
                              "198.51.100.0/24,identity=28",
                              "--outside-ipv6-prefix",
                              "64",
                              "--daily-uploads",
                              "0",
                              "--daily-uploads-per-prefix",
                              "0",
                              "--min-free-mb",
                              "100",
                              "--disk-reserve-mb",
                              "0",
                              "--dashboard-net",
                              "10.9.0.0/16",
                              "--ndt7-starts-per-minute",
                              "0"});
  ASSERT_TRUE(full.ok() && std::holds_alternative<ServerSettings>(*full)) << failure_of(full);
  const auto& f = std::get<ServerSettings>(*full);
  EXPECT_EQ(f.collector.port, 9443);
  EXPECT_EQ(f.database, "postgresql://u@h/db");
  EXPECT_FALSE(f.ndt7);
  EXPECT_EQ(f.collector.trusted_proxies.size(), 1u);
  EXPECT_EQ(f.collector.request_timeout, std::chrono::milliseconds(500));
  EXPECT_FALSE(f.collector.log_requests);
  EXPECT_EQ(f.collector.vote_rules.upload_window_ms, 5 * 60 * 1000);
  EXPECT_EQ(f.collector.vote_rules.daily_bssids, 3);
  EXPECT_EQ(f.retention_days, 0);  // keeps everything
  EXPECT_TRUE(f.campus_given);
  EXPECT_EQ(f.collector.clients.campus.size(), 2u);
  EXPECT_EQ(f.collector.clients.outside_v6_prefix, 64u);
  EXPECT_EQ(f.collector.daily_uploads, 0);
  EXPECT_EQ(f.collector.daily_uploads_per_prefix, 0);
  EXPECT_EQ(f.collector.clients.identity, (std::vector<unsigned>{128, 28}));
  EXPECT_EQ(f.collector.min_free_bytes, 100u * 1024 * 1024);
  EXPECT_EQ(f.disk_reserve_bytes, 0u);  // no reserve
  EXPECT_EQ(f.collector.dashboard_nets.size(), 1u);
  EXPECT_EQ(f.ndt7_starts_per_minute, 0.0);
  // With its own TLS files the service trusts no proxy unless told to:
  // otherwise any local process could name the client.
  auto tls = parse_settings({"--secret-file", "/s", "--tls-cert", "c.pem", "--tls-key", "k.pem"});
  ASSERT_TRUE(tls.ok() && std::holds_alternative<ServerSettings>(*tls)) << failure_of(tls);
  EXPECT_TRUE(std::get<ServerSettings>(*tls).collector.trusted_proxies.empty());

  EXPECT_TRUE(std::holds_alternative<ShowHelp>(*parse_settings({"--help"})));
  const std::vector<std::vector<std::string>> bad = {
      {},                 // no secret file
      {"--secret-file"},  // missing value
      {"--secret-file", "/s", "--port", "70000"},
      {"--secret-file", "/s", "--port", "12x"},
      {"--secret-file", "/s", "--threads", "0"},
      {"--secret-file", "/s", "--trusted-proxy", "nowhere"},
      {"--secret-file", "/s", "--bogus", "1"},
      {"--secret-file", "/s", "stray"},
      {"--secret-file", "/s", "--vote-window-minutes", "0"},
      {"--secret-file", "/s", "--vote-daily-bssids", "0"},
      {"--secret-file", "/s", "--retention-days", "-1"},
      {"--secret-file", "/s", "--daily-uploads-per-prefix", "-1"},
      {"--secret-file", "/s", "--campus-net", "10.0.0.0/8,identity=7"},
      {"--secret-file", "/s", "--campus-net", "fd00::/48,identity=129"},
      {"--secret-file", "/s", "--campus-net", "10.0.0.0/8,10.1.0.0/16"},
      {"--secret-file", "/s", "--disk-reserve-mb", "1025"},
  };
  for (const auto& args : bad) {
    auto r = parse_settings(args);
    EXPECT_FALSE(r.ok()) << (args.empty() ? "(none)" : args.back());
  }
}

}  // namespace
}  // namespace lumora::service
