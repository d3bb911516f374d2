// Opening a listening socket. Every listener of the service (collector,
// ndt7 server, metrics) opens its socket here, so they bind alike.
#pragma once
#include <boost/asio/ip/tcp.hpp>

#include "result.h"

namespace lumora::service {

// Opens `acceptor` on `at` (reusing the address, so a restart does not wait
// for old connections to time out) and starts listening. The failure names
// the address and port and the system's reason.
Status listen_on(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& at);

}  // namespace lumora::service
