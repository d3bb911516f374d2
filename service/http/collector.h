// The collection service over HTTPS (or plain HTTP on loopback behind a
// reverse proxy): POST /log-wifi, GET /resolve-bssid/<bssid>,
// POST /vote-bssid and GET /healthz.
#pragma once
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rules/collector_options.h"
#include "store/store.h"
#include "store/write_queue.h"
#include "result.h"

namespace lumora::service {

struct Collector;

struct CollectorStarted {
  unsigned short port = 0;
  std::shared_ptr<Collector> collector;
};

// Binds and starts accepting on `io`; the caller runs `io` on its threads.
// `store` and `queue` must outlive every use of the collector.
lumora::Result<CollectorStarted> start_collector(boost::asio::io_context& io, const CollectorOptions& opt,
                                                 Store& store, WriteQueue& queue);

// Connections the collector holds open now.
std::size_t collector_connections(const Collector& c);

// Graceful stop: no new connections, idle connections are closed, requests in
// flight get their reply (with Connection: close). `done` runs on an I/O
// thread once every connection has ended, or after `grace`.
void stop_collector(Collector& c, std::chrono::milliseconds grace, std::function<void()> done);

}  // namespace lumora::service
