#include "rules/client_identity.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

namespace lumora::service {
namespace ip = boost::asio::ip;

namespace {
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

template <std::size_t N>
bool prefix_equal(const std::array<unsigned char, N>& x, const std::array<unsigned char, N>& y,
                  unsigned prefix) {
  // Compares whole bytes while 8 or more bits remain, then the leading bits of one last byte. A
  // prefix of 0 skips the loop and matches every address of the family.
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    const auto mask = static_cast<unsigned char>(0xFF00u >> bits);
    if ((x[i] & mask) != (y[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}
}  // namespace

lumora::Result<Cidr> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return lumora::fail("not an IP address: " + std::string(text.substr(0, slash)));
  addr = unmapped(addr);
  // Taken after unmapping, so an IPv4-mapped network takes an IPv4 prefix length of at most 32.
  // Without a slash the prefix stays at the maximum, a single host.
  unsigned max = addr.is_v4() ? 32 : 128, prefix = max;
  if (slash != std::string_view::npos) {
    auto p = text.substr(slash + 1);
    auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    // The end check refuses trailing characters such as "8x", and also an empty length after the
    // slash fails here.
    if (err != std::errc{} || end != p.data() + p.size() || prefix > max)
      return lumora::fail("bad prefix length in " + std::string(text));
  }
  return Cidr{addr, prefix};
}

namespace {
// Whether the unmapped address `a` lies in `n`.
bool in_net(const ip::address& a, const Cidr& n) {
  if (a.is_v4() && n.network.is_v4())
    return prefix_equal(a.to_v4().to_bytes(), n.network.to_v4().to_bytes(), n.prefix);
  if (a.is_v6() && n.network.is_v6())
    return prefix_equal(a.to_v6().to_bytes(), n.network.to_v6().to_bytes(), n.prefix);
  return false;
}
}  // namespace

bool in_any(const ip::address& a0, const std::vector<Cidr>& nets) {
  const auto a = unmapped(a0);
  return std::any_of(nets.begin(), nets.end(), [&](const Cidr& n) { return in_net(a, n); });
}

lumora::Result<ip::address> client_address(const ip::address& peer, std::string_view x_real_ip,
                                           const std::vector<Cidr>& proxies) {
  if (x_real_ip.empty() || !in_any(peer, proxies)) return unmapped(peer);
  while (!x_real_ip.empty() && (x_real_ip.back() == ' ' || x_real_ip.back() == '\t'))
    x_real_ip.remove_suffix(1);
  while (!x_real_ip.empty() && (x_real_ip.front() == ' ' || x_real_ip.front() == '\t'))
    x_real_ip.remove_prefix(1);
  const auto refusal = [] {
    return lumora::refused(400, "X-Real-IP: must name one address", "X-Real-IP", "must name one address");
  };
  // Only the characters of a bare address: this leaves out lists, brackets,
  // zones ('%') and bytes the address parser would stop at.
  const bool bare = !x_real_ip.empty() && std::all_of(x_real_ip.begin(), x_real_ip.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == '.' ||
           ch == ':';
  });
  if (!bare) return refusal();
  boost::system::error_code ec;
  const auto a = ip::make_address(std::string(x_real_ip), ec);
  if (ec) return refusal();
  return unmapped(a);
}

namespace {
std::string hex_of(const unsigned char* p, std::size_t n) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = HEX[p[i] >> 4];
    out[2 * i + 1] = HEX[p[i] & 15];
  }
  return out;
}
}  // namespace

std::vector<Cidr> default_campus_networks() {
  std::vector<Cidr> out;
  // value() relies on each of these literals parsing; a mistyped entry would fail when the list is
  // built.
  for (const char* n : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "fc00::/7", "::1"})
    out.push_back(parse_cidr(n).value());
  return out;
}

bool inside_campus(const ip::address& a, const ClientGrouping& g) { return in_any(a, g.campus); }

lumora::Result<CampusNet> parse_campus_net(std::string_view text) {
  const auto comma = text.find(',');
  auto net = parse_cidr(text.substr(0, comma));
  if (!net) return net.failure();
  const unsigned max = net->network.is_v4() ? 32 : 128;
  CampusNet out{*net, max};
  if (comma == std::string_view::npos) return out;
  const std::string_view rest = text.substr(comma + 1);
  constexpr std::string_view NAME = "identity=";
  if (rest.substr(0, NAME.size()) != NAME)
    return lumora::fail("after the network only identity=N may follow; received " + std::string(rest));
  const auto n = rest.substr(NAME.size());
  unsigned v = 0;
  auto [end, err] = std::from_chars(n.data(), n.data() + n.size(), v);
  // Shorter than the network's own prefix would join addresses outside it.
  if (err != std::errc{} || end != n.data() + n.size() || n.empty() || v < net->prefix || v > max)
    return lumora::fail("identity must be a whole number from " + std::to_string(net->prefix) +
                        " (the network's own prefix) to " + std::to_string(max) + "; received " +
                        std::string(n));
  out.identity = v;
  return out;
}

unsigned identity_prefix(const ip::address& a0, const ClientGrouping& g) {
  const auto a = unmapped(a0);
  const unsigned max = a.is_v4() ? 32 : 128;
  // The most specific campus network holding `a` names its identity.
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < g.campus.size(); ++i)
    if (in_net(a, g.campus[i]) && (!best || g.campus[i].prefix > g.campus[*best].prefix)) best = i;
  if (!best) return a.is_v4() ? 32 : std::min(g.outside_v6_prefix, 128u);
  return *best < g.identity.size() ? std::min(g.identity[*best], max) : max;
}

namespace {
// `bytes` with every bit past `prefix` cleared.
template <std::size_t N>
std::array<unsigned char, N> masked(std::array<unsigned char, N> bytes, unsigned prefix) {
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned bit = static_cast<unsigned>(i) * 8;
    if (bit >= prefix) bytes[i] = 0;
    else if (prefix - bit < 8) bytes[i] = static_cast<unsigned char>(bytes[i] & (0xFF00u >> (prefix - bit)));
  }
  return bytes;
}

std::string hmac_hex(const std::string& secret, const unsigned char* msg, std::size_t len) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), msg, len, mac, &mac_len);
  return hex_of(mac, mac_len);
}
}  // namespace

std::string voter_key(const std::string& secret, const ip::address& a0, const ClientGrouping& g) {
  const auto a = unmapped(a0);
  const unsigned prefix = identity_prefix(a, g);
  // IPv4 per address: a tag and the four bytes (the same message as before
  // IPv6 was grouped by setting, so IPv4 keys survive an upgrade). Grouped
  // IPv4, and IPv6: a tag, the address masked to its group's prefix, and
  // the prefix length.
  unsigned char msg[18];
  std::size_t len;
  if (a.is_v4()) {
    msg[0] = 4;
    const auto b = masked(a.to_v4().to_bytes(), prefix);
    std::copy(b.begin(), b.end(), msg + 1);
    len = 5;
    if (prefix < 32) msg[len++] = static_cast<unsigned char>(prefix);
  } else {
    msg[0] = 6;
    const auto b = masked(a.to_v6().to_bytes(), prefix);
    std::copy(b.begin(), b.end(), msg + 1);
    msg[17] = static_cast<unsigned char>(prefix);
    len = 18;
  }
  return hmac_hex(secret, msg, len);
}

std::string prefix_key(const std::string& secret, const ip::address& a0) {
  const auto a = unmapped(a0);
  // Tags 24 and 64 (a voter key's are 4 and 6), then the /24 or /64.
  unsigned char msg[17];
  std::size_t len;
  if (a.is_v4()) {
    msg[0] = 24;
    const auto b = masked(a.to_v4().to_bytes(), 24);
    std::copy(b.begin(), b.end(), msg + 1);
    len = 5;
  } else {
    msg[0] = 64;
    const auto b = masked(a.to_v6().to_bytes(), 64);
    std::copy(b.begin(), b.end(), msg + 1);
    len = 17;
  }
  return hmac_hex(secret, msg, len);
}

std::string vote_pseudonym(const std::string& voter_key, const std::string& bssid) {
  // Changing the separator or the order would give every existing vote a new name, so repeat votes
  // would no longer match.
  const std::string msg = voter_key + "|" + bssid;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  EVP_Digest(msg.data(), msg.size(), md, &md_len, EVP_sha256(), nullptr);
  return hex_of(md, md_len);
}

std::string run_client_tag(const std::string& secret, const std::string& voter_key,
                           const std::string& bssid) {
  const std::string msg = "run-client|" + voter_key + "|" + bssid;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &mac_len);
  return hex_of(mac, std::min(mac_len, 16u));
}

lumora::Result<std::string> load_secret(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return lumora::fail("cannot read the secret file " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  const auto first = s.find_first_not_of(" \t\r\n");
  const auto last = s.find_last_not_of(" \t\r\n");
  s = first == std::string::npos ? "" : s.substr(first, last - first + 1);
  // The length is checked after trimming, so padding with blanks or newlines does not help a short
  // secret.
  if (s.size() < 16)
    return lumora::fail("the secret file " + path +
                        " must hold at least 16 bytes (e.g. 32 random bytes, hex)");
  return s;
}

}  // namespace lumora::service
