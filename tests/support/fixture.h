// Reads a captured tool output or reply under tests/fixtures/, byte for byte
// (CRLF and any encoding kept). A missing or empty file fails the test.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include "test_paths.h"

namespace lumora::testing {

inline std::string fixture(const std::string& relative_path) {
  std::ifstream in(std::string(LUMORA_TEST_FIXTURES) + "/" + relative_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << "missing or empty fixture " << relative_path;
  return ss.str();
}

}  // namespace lumora::testing
