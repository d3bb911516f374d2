// Reads the default route's gateway from ip, route -n get and route print.
#include "gateway_route.h"

#include <cstdint>
#include <vector>

#include "platform/text_util.h"

namespace lumora {
namespace {

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A metric: up to nine digits.
std::optional<std::uint32_t> metric_value(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

std::optional<std::string> gateway_address(std::string_view s) {
  if (!is_dotted_ipv4(s) || s == "0.0.0.0") return std::nullopt;
  return std::string(s);
}

}  // namespace

bool is_dotted_ipv4(std::string_view text) {
  const std::vector<std::string_view> parts = split_at(text, '.');
  if (parts.size() != 4) return false;
  for (const std::string_view p : parts) {
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int n = 0;
    for (const char c : p) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return false;
  }
  return true;
}

std::optional<std::string> parse_ip_route_default(std::string_view text) {
  std::optional<std::string> best;
  std::uint32_t best_metric = 0;
  for (std::string_view line : split_at(text, '\n')) {
    const std::vector<std::string_view> w = words(line);
    if (w.size() < 3 || w[0] != "default" || w[1] != "via") continue;
    const std::optional<std::string> gw = gateway_address(w[2]);
    if (!gw) continue;
    std::uint32_t metric = 0;
    for (std::size_t i = 3; i + 1 < w.size(); ++i) {
      if (w[i] == "metric") metric = metric_value(w[i + 1]).value_or(UINT32_MAX);
    }
    if (!best || metric < best_metric) {
      best = gw;
      best_metric = metric;
    }
  }
  return best;
}

std::optional<std::string> parse_route_get_default(std::string_view text,
                                                   std::optional<std::string_view> interface_name) {
  std::optional<std::string> gateway;
  std::optional<std::string> interface;
  for (std::string_view line : split_at(text, '\n')) {
    const std::vector<std::string_view> w = words(line);
    if (w.size() != 2) continue;
    if (w[0] == "gateway:") gateway = gateway_address(w[1]);
    if (w[0] == "interface:") interface = std::string(w[1]);
  }
  if (interface_name && interface && *interface != *interface_name) return std::nullopt;
  return gateway;
}

std::optional<std::string> parse_route_print_default(std::string_view text,
                                                     std::optional<std::string_view> interface_address) {
  std::optional<std::string> lowest, on_interface;
  std::uint32_t lowest_metric = 0;
  for (std::string_view line : split_at(text, '\n')) {
    const std::vector<std::string_view> w = words(line);
    if (w.size() != 5 || w[0] != "0.0.0.0" || w[1] != "0.0.0.0") continue;
    const std::optional<std::string> gw = gateway_address(w[2]);
    const std::optional<std::uint32_t> metric = metric_value(w[4]);
    if (!gw || !is_dotted_ipv4(w[3]) || !metric) continue;
    if (interface_address && w[3] == *interface_address && !on_interface) on_interface = gw;
    if (!lowest || *metric < lowest_metric) {
      lowest = gw;
      lowest_metric = *metric;
    }
  }
  return on_interface ? on_interface : lowest;
}

}  // namespace lumora
