// The one accept loop of the service's listeners: each connection on a
// strand of its own, under the listener's connection caps.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <functional>
#include <memory>
#include <string>

#include "http/conn_limit.h"

namespace lumora::service {

// How one listener accepts.
struct Accepting {
  boost::asio::io_context& io;  // each connection gets a strand of it
  ConnectionGatePtr gate;       // the caps
  // Peers counted against the total only (trusted proxies); null: none.
  std::function<bool(const boost::asio::ip::address&)> shared_address = nullptr;
  bool no_delay = true;  // Nagle off on each connection
  // Accepting ends once this says so (and once the acceptor is closed);
  // null: only the latter.
  std::function<bool()> stopping = nullptr;
  // Sets a connection up; what it throws closes that connection alone.
  std::function<void(boost::asio::ip::tcp::socket, const boost::asio::ip::address&, ConnectionTicket)> start =
      nullptr;
  // Told what a failed set-up threw (for the log).
  std::function<void(const std::string& what)> setup_failed = nullptr;
  // Told of an accept that failed (out of descriptors or memory), before
  // the retry 100 ms later; null: nothing.
  std::function<void(const boost::beast::error_code&)> accept_failed = nullptr;
};

// Accepts on `acceptor` until it is closed. A connection over a cap is
// closed at once: no TLS state, no reply. An accept that fails is retried
// after 100 ms rather than spun on.
void accept_connections(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                        std::shared_ptr<const Accepting> how);

}  // namespace lumora::service
