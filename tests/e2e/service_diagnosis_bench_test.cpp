// The diagnosis benchmark's campus against the real lumora-server: every
// simulated upload is accepted and stored, the server stops cleanly and
// leaves no files, and where the server has the diagnosis view its answer
// keeps its shape, counts each access point's runs and clients as uploaded
// and gives every access point under the evidence rule insufficient_data.
// The scorer is checked against known answers. The goals' figures are the
// benchmark's to print, not a test's.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "test_paths.h"

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome run_bench(const std::string& options) {
  const std::string command =
      "/usr/bin/python3 " + std::string(LUMORA_SOURCE_DIR) + "/bench/diagnosis/run.py " + options + " 2>&1";
  Outcome o;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) o.output.append(buf, n);
    const int w = pclose(f);
    o.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  }
  return o;
}

TEST(DiagnosisBench, ScorerScoresKnownAnswers) {
  const Outcome o = run_bench("--self-test");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("self-test: the scorer is right"), std::string::npos) << o.output;
}

TEST(DiagnosisBench, OneCampusIsAcceptedAndEndsCleanly) {
  const Outcome o =
      run_bench("--server " + std::string(LUMORA_BUILD_DIR) + "/service/lumora-server --buildings " +
                std::string(LUMORA_SOURCE_DIR) + "/data/buildings.tsv --seed 1 --runs 10 --check");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output.find("refused"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("evidence rule kept: yes"), std::string::npos) << o.output;
}

}  // namespace
