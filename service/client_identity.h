// Who a request comes from: the client address (the TCP peer, or X-Real-IP
// when the peer is a trusted reverse proxy), and the voter key derived from
// it. Raw addresses never leave this module's callers' stack: only the keyed
// hash is stored or logged.
#pragma once
#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.h"

namespace lumora::service {

struct Cidr {
  boost::asio::ip::address network;
  unsigned prefix = 0;
};

// "127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8". Error text on failure.
lumora::Result<Cidr> parse_cidr(std::string_view text);
bool in_any(const boost::asio::ip::address& a, const std::vector<Cidr>& nets);

// The client's address: X-Real-IP when `peer` is one of `proxies` and the
// header holds an address, otherwise `peer`.
boost::asio::ip::address client_address(const boost::asio::ip::address& peer,
                                        std::string_view x_real_ip,
                                        const std::vector<Cidr>& proxies);

// HMAC-SHA256(secret, address group) as 64 hex digits. The group is the IPv4
// address, or the /64 prefix of an IPv6 address (one household or host
// rotating temporary addresses counts once); IPv4-mapped IPv6 counts as IPv4.
std::string voter_key(const std::string& secret, const boost::asio::ip::address& a);

// Reads the HMAC secret file (at least 16 bytes; surrounding whitespace
// dropped). Returns the secret, or why it cannot be used.
lumora::Result<std::string> load_secret(const std::string& path);

}  // namespace lumora::service
