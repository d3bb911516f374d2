// The metrics listener: GET /metrics over plain HTTP on its own address, for
// a Prometheus scraper on loopback or the monitoring network. It holds at
// most a few connections, each with a time limit, so a scraper gone wrong
// cannot take the service's capacity.
#pragma once
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

#include "result.h"

namespace lumora::service {

struct MetricsListenOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 0;  // 0 picks a free port
  std::size_t max_connections = 16;
  // The scrape's text (see render_metrics), made afresh for every request.
  std::function<std::string()> render;
};

// Binds and starts accepting on `io`; returns the bound port. The caller
// runs `io` and stops it to end the listener.
Result<unsigned short> start_metrics_listener(boost::asio::io_context& io, const MetricsListenOptions& opt);

}  // namespace lumora::service
