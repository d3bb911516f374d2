// The dashboard password's hash line: PBKDF2-HMAC-SHA256 through OpenSSL.
#include "rules/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <istream>
#include <ostream>

namespace lumora::service {

namespace {

constexpr std::string_view HASH_SCHEME = "pbkdf2-sha256";

// Decodes two digits per byte in either case; an odd length or a non-hex character gives nullopt,
// and an empty string gives an empty vector.
std::optional<std::vector<unsigned char>> unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // from_chars stops quietly after one good digit in a pair like "1g", so the end position is
    // checked too.
    if (ec != std::errc{} || end != s.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

// The requested len is part of the computation's cost and must equal the stored hash's length when
// checking a password.
std::vector<unsigned char> pbkdf2(const std::string& password, const std::vector<unsigned char>& salt,
                                  int iterations, std::size_t len) {
  std::vector<unsigned char> out(len);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(len),
                    out.data());
  return out;
}

bool within(std::size_t n, std::size_t lo, std::size_t hi) { return n >= lo && n <= hi; }

}  // namespace

std::string hex_bytes(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string sha256_hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hex_bytes(d, sizeof d);
}

// The size limit works out at 712 characters, well above the 256 hex digits of the longest salt
// and hash together. The checks run from cheap to costly, and nothing is returned until every part
// has passed.
std::optional<PasswordHash> parse_password_hash(std::string_view line) {
  // Longer than any line within the bounds: refused before it is split.
  if (line.size() > 200 + 4 * (MAX_SALT_BYTES + MAX_HASH_BYTES)) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so the last part is closed as well. Empty parts are kept, so a
  // doubled '$' changes the count and the line is refused.
  for (std::size_t i = 0; i <= line.size(); ++i)
    if (i == line.size() || line[i] == '$') {
      parts.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  if (parts.size() != 4 || parts[0] != HASH_SCHEME) return std::nullopt;
  PasswordHash h;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), h.iterations);
  // An iteration count too large for int comes back as an error in ec, and trailing characters
  // fail the end check.
  if (ec != std::errc{} || end != parts[1].data() + parts[1].size() ||
      h.iterations < MIN_PASSWORD_ITERATIONS || h.iterations > MAX_PASSWORD_ITERATIONS)
    return std::nullopt;
  auto salt = unhex(parts[2]);
  auto hash = unhex(parts[3]);
  if (!salt || !hash || !within(salt->size(), MIN_SALT_BYTES, MAX_SALT_BYTES) ||
      !within(hash->size(), MIN_HASH_BYTES, MAX_HASH_BYTES))
    return std::nullopt;
  h.salt = std::move(*salt);
  h.hash = std::move(*hash);
  return h;
}

std::string format_password_hash(const PasswordHash& h) {
  return std::string(HASH_SCHEME) + "$" + std::to_string(h.iterations) + "$" +
         hex_bytes(h.salt.data(), h.salt.size()) + "$" + hex_bytes(h.hash.data(), h.hash.size());
}

bool password_matches(const PasswordHash& h, const std::string& password) {
  const auto got = pbkdf2(password, h.salt, h.iterations, h.hash.size());
  // An ordinary comparison would stop at the first differing byte and reveal through its timing
  // how much matched. Both buffers have the same length, because got was derived with the stored
  // hash's size.
  return CRYPTO_memcmp(got.data(), h.hash.data(), got.size()) == 0;
}

lumora::Result<std::string> hash_password(const std::string& password, int iterations) {
  if (iterations < MIN_PASSWORD_ITERATIONS || iterations > MAX_PASSWORD_ITERATIONS)
    return lumora::fail("iterations must be between " + std::to_string(MIN_PASSWORD_ITERATIONS) + " and " +
                        std::to_string(MAX_PASSWORD_ITERATIONS));
  // The 16-byte salt and 32-byte hash lie within the parser's bounds, so the line made here can be
  // read back. With 600000 iterations it is 118 characters long.
  PasswordHash h{iterations, std::vector<unsigned char>(16), {}};
  if (RAND_bytes(h.salt.data(), static_cast<int>(h.salt.size())) != 1)
    return lumora::fail("no random salt available from the system");
  h.hash = pbkdf2(password, h.salt, iterations, 32);
  return format_password_hash(h);
}

bool verify_password(const std::string& stored, const std::string& password) {
  auto parsed = parse_password_hash(stored);
  // The parse result is tested first, so a malformed line costs no PBKDF2 run.
  return parsed && password_matches(*parsed, password);
}

// Exit status 2 means the input was missing or too short, 1 that hashing failed. Messages go to
// err, so out receives nothing but a finished hash line and can be redirected into a file.
int hash_password_command(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string password;
  if (!std::getline(in, password)) {
    err << "lumora-server: --hash-password reads the password as one line on standard input\n";
    return 2;
  }
  // Input with CRLF line ends leaves a '\r' that would otherwise become part of the password and
  // make later logins fail.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // size() counts bytes, so a non-ASCII character in UTF-8 counts more than once.
  if (password.size() < 12) {
    err << "lumora-server: the dashboard password must be at least 12 characters\n";
    return 2;
  }
  const auto line = hash_password(password);
  if (!line) {
    err << "lumora-server: " << line.reason() << "; nothing written\n";
    return 1;
  }
  out << *line << "\n";
  return 0;
}

}  // namespace lumora::service
