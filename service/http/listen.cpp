#include "http/listen.h"

namespace lumora::service {

namespace net = boost::asio;
using tcp = net::ip::tcp;

Status listen_on(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return fail("cannot listen on " + at.address().to_string() + " port " + std::to_string(at.port()) + ": " +
                ec.message());
  }
  return Done{};
}

}  // namespace lumora::service
