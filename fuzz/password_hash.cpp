// The dashboard password's hash line, as read from the password file at
// start. An accepted line is within the cost bounds, and written out again it
// reads back to the same parts.
#include "fuzz_check.h"
#include "rules/password_hash.h"

using namespace lumora::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = parse_password_hash(lumora::fuzz::as_text(data, size));
  if (!parsed) return 0;
  FUZZ_CHECK(parsed->iterations >= MIN_PASSWORD_ITERATIONS && parsed->iterations <= MAX_PASSWORD_ITERATIONS);
  FUZZ_CHECK(parsed->salt.size() >= MIN_SALT_BYTES && parsed->salt.size() <= MAX_SALT_BYTES);
  FUZZ_CHECK(parsed->hash.size() >= MIN_HASH_BYTES && parsed->hash.size() <= MAX_HASH_BYTES);
  const std::string line = format_password_hash(*parsed);
  const auto again = parse_password_hash(line);
  FUZZ_CHECK(again && again->iterations == parsed->iterations && again->salt == parsed->salt &&
             again->hash == parsed->hash);
  return 0;
}
