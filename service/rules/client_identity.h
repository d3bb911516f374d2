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
// address is its own client by default: a Wi-Fi VLAN shares one IPv6 /64
// among all its students. A campus network whose devices each get their own
// prefix (or that enforces one address per device) may name a shorter
// identity prefix: addresses within one identity prefix are one client.
// Outside them an IPv6 network (one household, one cloud machine's
// allocation) counts once per `outside_v6_prefix`; IPv4 counts per address.
struct ClientGrouping {
  std::vector<Cidr> campus;
  unsigned outside_v6_prefix = 56;
  // campus[i]'s identity prefix length, from campus[i].prefix to the
  // address's length; a network without an entry here: the full length
  // (128 for IPv6, 32 for IPv4).
  std::vector<unsigned> identity = {};
};

// "CIDR" or "CIDR,identity=N": one campus network and its identity prefix
// (default the full address), N from the network's own prefix length to 32
// (IPv4) or 128 (IPv6). Error text naming the rule on failure.
struct CampusNet {
  Cidr net;
  unsigned identity = 0;
};
lumora::Result<CampusNet> parse_campus_net(std::string_view text);

// The prefix length under which `a` is grouped into a client: the identity
// of the most specific campus network holding it; outside them
// `outside_v6_prefix` for IPv6 and 32 for IPv4.
unsigned identity_prefix(const boost::asio::ip::address& a, const ClientGrouping& g);

// The campus networks assumed when none are given: the private ranges
// 10/8, 172.16/12, 192.168/16, fc00::/7 and loopback.
std::vector<Cidr> default_campus_networks();

// Whether `a` lies in one of the campus networks (IPv4-mapped as IPv4).
bool inside_campus(const boost::asio::ip::address& a, const ClientGrouping& g);

// HMAC-SHA256(secret, the client's address group under `g`) as 64 hex
// digits; IPv4-mapped IPv6 counts as IPv4. The one key of a client: its
// votes and vote caps, its upload budget, its request rate and the
// dashboard's login brake all go by it.
std::string voter_key(const std::string& secret, const boost::asio::ip::address& a, const ClientGrouping& g);

// HMAC-SHA256(secret, the IPv6 /64 or IPv4 /24 holding `a`) as 64 hex
// digits, never equal to a voter key: the key of the daily ceiling on the
// runs one network prefix stores, however its addresses group into clients.
std::string prefix_key(const std::string& secret, const boost::asio::ip::address& a);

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
