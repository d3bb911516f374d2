// Where the tests find their files: the fixtures, the local test PKI, the
// build and the source tree. Set in test_paths.cpp alone (from the build's
// definitions), so no other test object holds a path of this checkout and a
// compiler cache can reuse them from another clone.
#pragma once

namespace lumora::test_paths {
extern const char* const fixtures;
extern const char* const pki;
extern const char* const build_dir;
extern const char* const source_dir;
}  // namespace lumora::test_paths

#define LUMORA_TEST_FIXTURES ::lumora::test_paths::fixtures
#define LUMORA_TEST_PKI ::lumora::test_paths::pki
#define LUMORA_BUILD_DIR ::lumora::test_paths::build_dir
#define LUMORA_SOURCE_DIR ::lumora::test_paths::source_dir
