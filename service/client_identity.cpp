#include "client_identity.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

namespace lumora::service {
namespace ip = boost::asio::ip;

namespace {
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

template <std::size_t N>
bool prefix_equal(const std::array<unsigned char, N>& x, const std::array<unsigned char, N>& y,
                  unsigned prefix) {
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
  unsigned max = addr.is_v4() ? 32 : 128, prefix = max;
  if (slash != std::string_view::npos) {
    auto p = text.substr(slash + 1);
    auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (err != std::errc{} || end != p.data() + p.size() || prefix > max)
      return lumora::fail("bad prefix length in " + std::string(text));
  }
  return Cidr{addr, prefix};
}

bool in_any(const ip::address& a0, const std::vector<Cidr>& nets) {
  const auto a = unmapped(a0);
  for (const auto& n : nets) {
    if (a.is_v4() && n.network.is_v4() &&
        prefix_equal(a.to_v4().to_bytes(), n.network.to_v4().to_bytes(), n.prefix))
      return true;
    if (a.is_v6() && n.network.is_v6() &&
        prefix_equal(a.to_v6().to_bytes(), n.network.to_v6().to_bytes(), n.prefix))
      return true;
  }
  return false;
}

ip::address client_address(const ip::address& peer, std::string_view x_real_ip,
                           const std::vector<Cidr>& proxies) {
  if (x_real_ip.empty() || !in_any(peer, proxies)) return unmapped(peer);
  while (!x_real_ip.empty() && (x_real_ip.back() == ' ' || x_real_ip.back() == '\t'))
    x_real_ip.remove_suffix(1);
  while (!x_real_ip.empty() && (x_real_ip.front() == ' ' || x_real_ip.front() == '\t'))
    x_real_ip.remove_prefix(1);
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(x_real_ip), ec);
  return ec ? unmapped(peer) : unmapped(a);
}

std::string voter_key(const std::string& secret, const ip::address& a0) {
  const auto a = unmapped(a0);
  unsigned char msg[9];
  std::size_t len;
  if (a.is_v4()) {
    msg[0] = 4;
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), msg + 1);
    len = 5;
  } else {
    msg[0] = 6;
    const auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.begin() + 8, msg + 1);
    len = 9;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), msg, len, mac, &mac_len);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(mac_len * 2, '0');
  for (unsigned i = 0; i < mac_len; ++i) {
    out[2 * i] = HEX[mac[i] >> 4];
    out[2 * i + 1] = HEX[mac[i] & 15];
  }
  return out;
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
  if (s.size() < 16)
    return lumora::fail("the secret file " + path + " must hold at least 16 bytes (e.g. 32 random bytes, hex)");
  return s;
}

}  // namespace lumora::service
