// Admission of connections and of ndt7 tests: a cap on how many one listener
// holds at once and on how many come from one client address. A place is
// taken when a connection is accepted and given back when its ticket goes.
#pragma once
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <memory>

namespace lumora::service {

struct ConnectionGate;
using ConnectionGatePtr = std::shared_ptr<ConnectionGate>;

// `total` and `per_address` at least 1. Each address counts on its own (a
// campus VLAN's students share one IPv6 /64); IPv4-mapped IPv6 as IPv4.
ConnectionGatePtr make_connection_gate(std::size_t total, std::size_t per_address);

// A held place; destroying the last copy gives it back. Null: refused.
using ConnectionTicket = std::shared_ptr<void>;

// Takes a place for a connection from `a`. `shared_address` true counts it
// against the total only (a trusted reverse proxy speaks for many clients).
ConnectionTicket admit(const ConnectionGatePtr& gate, const boost::asio::ip::address& a,
                       bool shared_address = false);

// Places held now.
std::size_t gate_held(const ConnectionGatePtr& gate);

// The default connection cap of one listener: half of the descriptors this
// process may open (RLIMIT_NOFILE), less a reserve for the database, logs
// and the other listener; at least 16.
std::size_t default_connection_cap();

// Raises the soft descriptor limit to the hard one (at most 1,048,576), so
// that the default cap is sized from what the system allows.
void raise_descriptor_limit();

}  // namespace lumora::service
