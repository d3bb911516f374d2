// Entry point: point every TLS client at the shipped CA bundle, then run.
#include <cstdlib>

#include "build_config.h"
#include "platform/console.h"
#include "platform/os_info.h"
#include "run.h"

int main() {
  lumora::console_init();
  // Before any connection is made or the bandwidth-test client exists: every
  // TLS client of this process and its children verifies against this file.
  const std::string dir = lumora::executable_dir();
  const std::string bundle = (dir.empty() ? std::string(".") : dir) + "/" + lumora::build::CA_BUNDLE_NAME;
  lumora::set_env("SSL_CERT_FILE", bundle);
  return lumora::run_program(lumora::real_run_env());
}
