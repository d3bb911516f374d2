// Absolute URLs of the four schemes the program speaks (https, http, wss,
// ws), split for the HTTP clients and the ndt7 transports.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

struct Url {
  std::string scheme;  // lower case: "wss", "ws", "https", "http"
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, at least "/"
};

// Splits an absolute URL; absent when it is not one of the four schemes or
// has no host.
std::optional<Url> parse_url(std::string_view text);

// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// True when host is an IPv4 or IPv6 literal (no name to look up or to send
// as TLS server name).
bool is_ip_literal(std::string_view host);

}  // namespace lumora
