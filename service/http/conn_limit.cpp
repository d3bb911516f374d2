#include "http/conn_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lumora::service {

struct ConnectionGate {
  std::size_t total_cap = 1, per_address_cap = 1;
  std::mutex m;
  std::size_t total = 0;
  std::unordered_map<std::string, std::size_t> by_address;
};

namespace {

// The address as raw bytes: 4 for IPv4, 16 for IPv6.
std::string group_of(const boost::asio::ip::address& a0) {
  boost::asio::ip::address a = a0;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  const auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

void release(ConnectionGate& g, const std::string& key) {
  std::lock_guard lock(g.m);
  --g.total;
  if (key.empty()) return;
  auto it = g.by_address.find(key);
  if (it != g.by_address.end() && --it->second == 0) g.by_address.erase(it);
}

}  // namespace

ConnectionGatePtr make_connection_gate(std::size_t total, std::size_t per_address) {
  auto g = std::make_shared<ConnectionGate>();
  g->total_cap = std::max<std::size_t>(total, 1);
  g->per_address_cap = std::max<std::size_t>(per_address, 1);
  return g;
}

ConnectionTicket admit(const ConnectionGatePtr& gate, const boost::asio::ip::address& a,
                       bool shared_address) {
  std::string key = shared_address ? std::string() : group_of(a);
  {
    std::lock_guard lock(gate->m);
    if (gate->total >= gate->total_cap) return nullptr;
    if (!key.empty()) {
      auto& n = gate->by_address[key];
      if (n >= gate->per_address_cap) return nullptr;
      ++n;
    }
    ++gate->total;
  }
  return ConnectionTicket(gate.get(), [gate, key = std::move(key)](void*) { release(*gate, key); });
}

std::size_t default_connection_cap() {
  rlimit rl{};
  rlim_t soft = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) soft = rl.rlim_cur;
  if (soft > (rlim_t{1} << 20)) soft = rlim_t{1} << 20;
  const std::size_t reserve = 128;
  const auto n = static_cast<std::size_t>(soft);
  return std::max<std::size_t>(16, n > 2 * reserve ? (n - reserve) / 2 : n / 4);
}

void raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t want =
      rl.rlim_max == RLIM_INFINITY ? (rlim_t{1} << 20) : std::min<rlim_t>(rl.rlim_max, rlim_t{1} << 20);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rl.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::size_t gate_held(const ConnectionGatePtr& gate) {
  std::lock_guard lock(gate->m);
  return gate->total;
}

}  // namespace lumora::service
