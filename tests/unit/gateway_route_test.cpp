// The default gateway from ip, route -n get and route print.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixture.h"
#include "gateway_route.h"

namespace lumora {
namespace {

using std::nullopt;
using testing::fixture;

TEST(GatewayRoute, DottedIpv4Only) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"10.20.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"192.168.1.256", false},
      {"192.168.01.1", false},
      {"192.168.1", false},
      {"192.168.1.1.1", false},
      {"fe80::1", false},
      {" 10.0.0.1", false},
      {"10.0.0.1 ", false},
      {"10..0.1", false},
      {"1a.0.0.1", false},
      {"", false},
      {"1000.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dotted_ipv4(c.text), c.ok) << c.text;
}

TEST(GatewayRoute, LinuxIpRoute) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> gateway;
  } cases[] = {
      {"one default route", fixture("route/ip_route_default.txt"), "10.20.0.1"},
      {"the lowest metric of two", fixture("route/ip_route_default_two.txt"), "10.21.0.1"},
      {"no via: no gateway", fixture("route/ip_route_default_no_via.txt"), nullopt},
      {"without a metric it counts as 0", "default via 10.1.0.1 metric 5\ndefault via 10.2.0.1 proto dhcp\n",
       "10.2.0.1"},
      {"equal metrics: the first", "default via 10.1.0.1\ndefault via 10.2.0.1\n", "10.1.0.1"},
      {"an IPv6 gateway is refused", "default via fe80::1 proto ra metric 100\n", nullopt},
      {"the unspecified address is refused", "default via 0.0.0.0\n", nullopt},
      {"another route", "10.20.0.0/16 proto kernel scope link src 10.20.3.17\n", nullopt},
      {"empty", "", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ip_route_default(c.text), c.gateway) << c.name;
}

TEST(GatewayRoute, MacosRouteGet) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string_view> interface_name;
    std::optional<std::string> gateway;
  } cases[] = {
      {"the Wi-Fi interface's route", fixture("route/route_get_default_macos.txt"), "en0", "10.20.0.1"},
      {"the interface not known", fixture("route/route_get_default_macos.txt"), nullopt, "10.20.0.1"},
      {"the default route leaves by Ethernet", fixture("route/route_get_default_ethernet_macos.txt"), "en0",
       nullopt},
      {"no route", "route: writing to routing socket: not in table\n", "en0", nullopt},
      {"a link-layer gateway", "    gateway: link#4\n  interface: en0\n", "en0", nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_route_get_default(c.text, c.interface_name), c.gateway) << c.name;
}

TEST(GatewayRoute, WindowsRoutePrint) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string_view> interface_address;
    std::optional<std::string> gateway;
  } cases[] = {
      {"two defaults: the Wi-Fi interface's", fixture("route/route_print_two_defaults.txt"), "192.168.2.4",
       "192.168.2.1"},
      {"two defaults, interface unknown: the lowest metric", fixture("route/route_print_two_defaults.txt"),
       nullopt, "192.168.1.1"},
      {"no row on the interface: the lowest metric", fixture("route/route_print_two_defaults.txt"),
       "10.9.9.9", "192.168.1.1"},
      // German headers; the persistent route's four columns are not read.
      {"german, persistent route not read", fixture("route/route_print_german.txt"), nullopt, "10.20.0.1"},
      {"an on-link default has no gateway", fixture("route/route_print_on_link.txt"), nullopt, nullopt},
      {"empty", "", nullopt, nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_route_print_default(c.text, c.interface_address), c.gateway) << c.name;
}

}  // namespace
}  // namespace lumora
