#include "platform/url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "platform/text_util.h"

namespace lumora {

std::optional<Url> parse_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Url url;
  url.scheme = ascii_lower(text.substr(0, sep));
  std::string default_port;
  if (url.scheme == "wss" || url.scheme == "https") {
    default_port = "443";
  } else if (url.scheme == "ws" || url.scheme == "http") {
    default_port = "80";
  } else {
    return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view target = path_at == std::string_view::npos ? "" : rest.substr(path_at);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no user info
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      url.port = std::string(after.substr(1));
    }
  } else {
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      url.host = std::string(authority.substr(0, colon));
      url.port = std::string(authority.substr(colon + 1));
    } else {
      url.host = std::string(authority);
    }
  }
  if (url.host.empty()) return std::nullopt;
  if (url.port.empty()) url.port = default_port;
  if (url.port.size() > 5 ||
      !std::all_of(url.port.begin(), url.port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) ||
      std::stoi(url.port) == 0 || std::stoi(url.port) > 65535) {
    return std::nullopt;
  }
  const auto hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  url.target = target.empty() ? "/" : std::string(target);
  if (url.target.front() == '?') url.target = "/" + url.target;
  return url;
}

namespace {

// A dotted-quad IPv4 address.
std::optional<std::array<int, 4>> parse_ipv4(std::string_view h) {
  std::array<int, 4> parts{};
  std::size_t i = 0;
  for (int n = 0; n < 4; ++n) {
    if (n > 0) {
      if (i >= h.size() || h[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t digits = 0;
    int v = 0;
    while (i < h.size() && std::isdigit(static_cast<unsigned char>(h[i])) && digits < 3) {
      v = v * 10 + (h[i] - '0');
      ++i, ++digits;
    }
    if (digits == 0 || v > 255) return std::nullopt;
    parts[static_cast<std::size_t>(n)] = v;
  }
  if (i != h.size()) return std::nullopt;
  return parts;
}

// An IPv6 address as eight 16-bit groups (no embedded IPv4, no zone).
std::optional<std::array<unsigned, 8>> parse_ipv6(std::string_view h) {
  std::vector<unsigned> head, tail;
  bool gap = false;
  std::vector<unsigned>* into = &head;
  std::size_t i = 0;
  if (h.substr(0, 2) == "::") {
    gap = true;
    into = &tail;
    i = 2;
  }
  while (i < h.size()) {
    std::size_t digits = 0;
    unsigned v = 0;
    while (i < h.size() && std::isxdigit(static_cast<unsigned char>(h[i])) && digits < 4) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(h[i])));
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    into->push_back(v);
    if (i == h.size()) break;
    if (h[i] != ':') return std::nullopt;
    ++i;
    if (i < h.size() && h[i] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      into = &tail;
      ++i;
    } else if (i == h.size()) {
      return std::nullopt;
    }
  }
  const std::size_t n = head.size() + tail.size();
  if ((gap && n > 7) || (!gap && n != 8)) return std::nullopt;
  std::array<unsigned, 8> g{};
  std::copy(head.begin(), head.end(), g.begin());
  std::copy(tail.begin(), tail.end(), g.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return g;
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  return parse_ipv4(host).has_value() || parse_ipv6(host).has_value();
}

bool is_loopback_host(std::string_view host) {
  if (ascii_lower(host) == "localhost") return true;
  if (const auto v4 = parse_ipv4(host)) return (*v4)[0] == 127;
  if (const auto v6 = parse_ipv6(host)) {
    return *v6 == std::array<unsigned, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  return false;
}

}  // namespace lumora
