// The metrics listener: GET /metrics over plain HTTP on its own address, for
// a Prometheus scraper on loopback or the monitoring network. It holds at
// most a few connections, a few per address, each with 5 s to send its
// request, so a scraper gone wrong (or a client that holds requests open)
// can neither take the service's capacity nor keep the other scrapers out.
#pragma once
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

#include "result.h"

namespace lumora::service {

struct MetricsListenOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 0;  // 0 picks a free port
  // Connections held at once, in all and from one address: a scraper from
  // another address still gets in while one address holds its share.
  std::size_t max_connections = 64;
  std::size_t max_connections_per_client = 4;
  // The scrape's text (see render_metrics), made afresh for every request.
  std::function<std::string()> render;
};

// Binds and starts accepting on `io`; returns the bound port. The caller
// runs `io` and stops it to end the listener.
Result<unsigned short> start_metrics_listener(boost::asio::io_context& io, const MetricsListenOptions& opt);

}  // namespace lumora::service
