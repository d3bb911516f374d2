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

// The client's address: `peer` when it is not one of `proxies` or the header
// is absent or empty; otherwise X-Real-IP, which must then name exactly one
// address (surrounding blanks aside). A list, a port, brackets, a zone or
// anything else is refused with 400 "X-Real-IP: must name one address",
// never answered with the proxy's own address. IPv4-mapped IPv6 comes back
// as IPv4.
lumora::Result<boost::asio::ip::address> client_address(const boost::asio::ip::address& peer,
                                                        std::string_view x_real_ip,
                                                        const std::vector<Cidr>& proxies);

// How addresses are grouped into clients. Inside the campus networks every
// address is its own client: a Wi-Fi VLAN shares one IPv6 /64 among all its
// students. Outside them an IPv6 network (one household, one cloud machine's
// allocation) counts once per `outside_v6_prefix`; IPv4 counts per address.
struct ClientGrouping {
  std::vector<Cidr> campus;
  unsigned outside_v6_prefix = 56;
};

// The campus networks assumed when none are given: the private ranges
// 10/8, 172.16/12, 192.168/16, fc00::/7 and loopback.
std::vector<Cidr> default_campus_networks();

// Whether `a` lies in one of the campus networks (IPv4-mapped as IPv4).
bool inside_campus(const boost::asio::ip::address& a, const ClientGrouping& g);

// HMAC-SHA256(secret, the client's address group under `g`) as 64 hex
// digits; IPv4-mapped IPv6 counts as IPv4.
std::string voter_key(const std::string& secret, const boost::asio::ip::address& a, const ClientGrouping& g);

// The name under which one client's lasting vote for `bssid` is kept:
// SHA-256 of the voter key and the BSSID, 64 hex digits. Each access point
// sees another name, so one student's votes for different access points
// cannot be joined once the voter key itself is gone.
std::string vote_pseudonym(const std::string& voter_key, const std::string& bssid);

// The tag under which one client's runs at `bssid` are counted as one
// client: HMAC-SHA256(secret, a label, the voter key and the BSSID), 32 hex
// digits. Each access point sees another tag and none equals a vote's
// pseudonym, so the stored tags join no student's runs at two access points,
// nor a run to a vote.
std::string run_client_tag(const std::string& secret, const std::string& voter_key, const std::string& bssid);

// Reads the HMAC secret file (at least 16 bytes; surrounding whitespace
// dropped). Returns the secret, or why it cannot be used.
lumora::Result<std::string> load_secret(const std::string& path);

}  // namespace lumora::service
