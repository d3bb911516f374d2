// The dashboard password's hash line, "pbkdf2-sha256$ITERATIONS$SALT_HEX$HASH_HEX":
// reading, making and checking it.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace lumora::service {

// Fewest PBKDF2 iterations a hash line may have; weaker lines are refused.
inline constexpr int MIN_PASSWORD_ITERATIONS = 100000;
// Most iterations a hash line may ask for: every login computes them, and a
// line with two billion would hold a worker for minutes per attempt.
inline constexpr int MAX_PASSWORD_ITERATIONS = 10000000;
// Salt and hash lengths in bytes. Every 32 bytes of hash cost one more full
// run of the iterations, so its length is bounded as well.
inline constexpr std::size_t MIN_SALT_BYTES = 8, MAX_SALT_BYTES = 64;
inline constexpr std::size_t MIN_HASH_BYTES = 16, MAX_HASH_BYTES = 64;

struct PasswordHash {
  int iterations = 0;
  std::vector<unsigned char> salt, hash;
};

// The parts of a hash line; nullopt unless it has the scheme, a decimal
// iteration count within the bounds above, and hex salt and hash (either
// case) of bounded length.
std::optional<PasswordHash> parse_password_hash(std::string_view line);

// The line of `h`, hex in lower case.
std::string format_password_hash(const PasswordHash& h);

// Whether `password` gives `h`'s hash; compared in constant time.
bool password_matches(const PasswordHash& h, const std::string& password);

// A hash line for `password` with a random salt; fails when iterations is
// outside the bounds or no random salt could be had.
lumora::Result<std::string> hash_password(const std::string& password, int iterations = 600000);

// Checks `password` against a hash line; false for a malformed line.
bool verify_password(const std::string& stored, const std::string& password);

// `lumora-server --hash-password`: reads the password (one line) from `in`,
// writes the hash line to `out`. Returns the exit status.
int hash_password_command(std::istream& in, std::ostream& out, std::ostream& err);

// Lower-case hex of `n` bytes, and of the SHA-256 digest of `s`.
std::string hex_bytes(const unsigned char* p, std::size_t n);
std::string sha256_hex(std::string_view s);

}  // namespace lumora::service
