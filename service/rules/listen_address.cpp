#include "rules/listen_address.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace lumora::service {

namespace net = boost::asio;

Result<ListenAddress> parse_listen_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size())
    return fail("must be ADDRESS:PORT (e.g. 127.0.0.1:9464 or [::1]:9464)");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    return fail("an IPv6 address goes in brackets: [ADDRESS]:PORT");
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  if (ec) return fail("not an IP address: " + host);
  unsigned short port = 0;
  const std::string p = text.substr(colon + 1);
  auto [end, perr] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (perr != std::errc{} || end != p.data() + p.size()) return fail("not a port: " + p);
  return ListenAddress{host, port};
}

}  // namespace lumora::service
