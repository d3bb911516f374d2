// The only test object compiled with this checkout's paths (see test_paths.h).
#include "test_paths.h"

namespace lumora::test_paths {
const char* const fixtures = LUMORA_PATH_FIXTURES;
const char* const pki = LUMORA_PATH_PKI;
const char* const build_dir = LUMORA_PATH_BUILD;
const char* const source_dir = LUMORA_PATH_SOURCE;
}  // namespace lumora::test_paths
