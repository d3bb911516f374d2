// Listening addresses: the ADDR:PORT text of a setting, and opening a
// listening socket on one. Every listener of the service (collector, ndt7
// server, metrics) opens its socket here, so they bind alike.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "result.h"

namespace lumora::service {

// ADDR:PORT, [IPv6]:PORT; a failure saying what is wrong otherwise.
struct ListenAddress {
  std::string address;
  unsigned short port = 0;
};
Result<ListenAddress> parse_listen_address(const std::string& text);

// Opens `acceptor` on `at` (reusing the address, so a restart does not wait
// for old connections to time out) and starts listening. The failure names
// the address and port and the system's reason.
Status listen_on(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& at);

}  // namespace lumora::service
