#include "http/accept_loop.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "http/http_session.h"

namespace lumora::service {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

void retry_later(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Accepting> how) {
  auto timer = std::make_shared<net::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(100));
  timer->async_wait([acceptor = std::move(acceptor), how = std::move(how), timer](boost::beast::error_code) {
    accept_connections(acceptor, how);
  });
}

}  // namespace

void accept_connections(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Accepting> how) {
  if (how->stopping && how->stopping()) return;
  tcp::acceptor& a = *acceptor;
  auto strand = net::make_strand(how->io);
  a.async_accept(std::move(strand), [acceptor = std::move(acceptor), how = std::move(how)](
                                        boost::beast::error_code ec, tcp::socket sock) mutable {
    if ((how->stopping && how->stopping()) || ec == net::error::operation_aborted) return;
    if (ec) {
      if (how->accept_failed) how->accept_failed(ec);
      return retry_later(std::move(acceptor), std::move(how));
    }
    boost::beast::error_code ignored;
    const auto peer = sock.remote_endpoint(ignored).address();
    auto ticket = admit(how->gate, peer, how->shared_address && how->shared_address(peer));
    if (!ticket) {
      sock.close(ignored);
      return accept_connections(std::move(acceptor), std::move(how));
    }
    if (how->no_delay) sock.set_option(tcp::no_delay(true), ignored);
    // A connection that cannot be set up (no memory for its TLS state) is
    // closed; accepting goes on either way.
    guarded([&] { how->start(std::move(sock), peer, std::move(ticket)); },
            [&](const std::string& what) { how->setup_failed(what); });
    accept_connections(std::move(acceptor), std::move(how));
  });
}

}  // namespace lumora::service
