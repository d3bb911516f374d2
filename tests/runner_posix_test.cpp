// The POSIX command runner with real child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/run_command.h"
#include "platform/text_decode.h"

namespace lumora {
namespace {

Command shell(const std::string& line) {
  Command c;
  c.shell_line = line;
  return c;
}

TEST(Runner, ShellAndArgumentVector) {
  EXPECT_EQ(run_command(shell("echo hello | tr h j")), "jello\n");
  Command argv;
  argv.argv = {"printf", "%s|", "a b", "$HOME", ";rm -rf x"};  // no shell: taken literally
  EXPECT_EQ(run_command(argv), "a b|$HOME|;rm -rf x|");
}

TEST(Runner, ExitStatusRule) {
  Command c = shell("echo partial; exit 3");
  EXPECT_EQ(run_command(c), std::nullopt);
  c.nonzero_is_failure = false;
  EXPECT_EQ(run_command(c), "partial\n");
}

TEST(Runner, MissingProgramFailsEvenWhenStatusIsIgnored) {
  Command c;
  c.argv = {"lumora-no-such-program-xyz", "-c", "1"};
  c.nonzero_is_failure = false;
  EXPECT_EQ(run_command(c), std::nullopt);
}

TEST(Runner, StderrCapturedOrLeftAlone) {
  Command c = shell("echo out; echo err >&2");
  EXPECT_EQ(run_command(c), "out\n");
  c.capture_stderr = true;
  EXPECT_EQ(run_command(c), "out\nerr\n");
}

TEST(Runner, BothPipesBeyond64KiBWithoutDeadlock) {
  // 200 KiB on each pipe, stderr first: a runner that reads one pipe at a
  // time blocks forever here.
  Command c = shell("head -c 204800 /dev/zero | tr '\\0' e >&2; head -c 204800 /dev/zero | tr '\\0' o");
  c.capture_stderr = true;
  c.time_limit_s = 20;
  const auto out = run_command(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 409600u);
  EXPECT_EQ(out->find('e'), 204800u);
}

TEST(Runner, TimeLimitKillsChildThatIgnoresTermAndItsGrandchild) {
  char dir_template[] = "/tmp/lumora-runner-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string pidfile = std::string(dir_template) + "/grandchild.pid";
  // The child ignores SIGTERM and starts a grandchild that outlives it
  // unless the whole group is killed.
  Command c = shell("trap '' TERM; sleep 60 & echo $! > " + pidfile + "; sleep 60");
  c.time_limit_s = 0.5;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_command(c), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived the time limit";
  std::remove(pidfile.c_str());
  ::rmdir(dir_template);
}

TEST(Runner, ChildDoesNotReadTheConsole) {
  Command c = shell("cat");
  c.time_limit_s = 5;
  EXPECT_EQ(run_command(c), "");  // stdin is /dev/null, not ours
}

TEST(Runner, DecodingOfChildOutput) {
  Command c = shell("printf 'caf\\351'");  // Windows-1252 bytes, invalid UTF-8
  EXPECT_EQ(run_command(c), std::nullopt);
  c.decoding = Decoding::Utf8Lenient;
  EXPECT_EQ(run_command(c), "caf");
  c.decoding = Decoding::Cp1252Strict;
  EXPECT_EQ(run_command(c), "caf\u00e9");
}

}  // namespace
}  // namespace lumora
