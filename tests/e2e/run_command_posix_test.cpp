// The POSIX command runner with real child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>
#include <fstream>
#include <string>

#include "platform/run_command.h"
#include "platform/text_decode.h"
#include "result_text.h"

namespace lumora {
namespace {

// True once the process has ended. A killed process whose parent has gone
// stays a zombie until init reaps it, and init in a container may be slow to
// do so; signal 0 still reaches a zombie, so its state in /proc counts too.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

Command shell(const std::string& line) {
  Command c;
  c.shell_line = line;
  return c;
}

TEST(Runner, ShellAndArgumentVector) {
  EXPECT_EQ(value_of(run_command(shell("echo hello | tr h j"))), "jello\n");
  Command argv;
  argv.argv = {"printf", "%s|", "a b", "$HOME", ";rm -rf x"};  // no shell: taken literally
  EXPECT_EQ(value_of(run_command(argv)), "a b|$HOME|;rm -rf x|");
}

TEST(Runner, ExitStatusRule) {
  Command c = shell("echo partial; exit 3");
  EXPECT_EQ(failure_of(run_command(c)), "exit status 3");
  c.nonzero_is_failure = false;
  EXPECT_EQ(value_of(run_command(c)), "partial\n");
}

TEST(Runner, MissingProgramFailsEvenWhenStatusIsIgnored) {
  Command c;
  c.argv = {"lumora-no-such-program-xyz", "-c", "1"};
  c.nonzero_is_failure = false;
  EXPECT_EQ(failure_of(run_command(c)), "program not found: lumora-no-such-program-xyz");
}

TEST(Runner, StderrCapturedOrLeftAlone) {
  Command c = shell("echo out; echo err >&2");
  EXPECT_EQ(value_of(run_command(c)), "out\n");
  c.capture_stderr = true;
  EXPECT_EQ(value_of(run_command(c)), "out\nerr\n");
}

TEST(Runner, BothPipesBeyond64KiBWithoutDeadlock) {
  // 200 KiB on each pipe, stderr first: a runner that reads one pipe at a
  // time blocks forever here.
  Command c = shell("head -c 204800 /dev/zero | tr '\\0' e >&2; head -c 204800 /dev/zero | tr '\\0' o");
  c.capture_stderr = true;
  c.time_limit_s = 20;
  const auto out = run_command(c);
  ASSERT_TRUE(out.ok()) << out.reason();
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
  EXPECT_EQ(failure_of(run_command(c)), "time limit reached after 0.5 s");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived the time limit";
  std::remove(pidfile.c_str());
  ::rmdir(dir_template);
}

TEST(Runner, ChildDoesNotReadTheConsole) {
  Command c = shell("cat");
  c.time_limit_s = 5;
  EXPECT_EQ(value_of(run_command(c)), "");  // stdin is /dev/null, not ours
}

TEST(Runner, DecodingOfChildOutput) {
  Command c = shell("printf 'caf\\351'");  // Windows-1252 bytes, invalid UTF-8
  EXPECT_EQ(failure_of(run_command(c)), "output is not valid UTF-8");
  c.decoding = Decoding::Utf8Lenient;
  EXPECT_EQ(value_of(run_command(c)), "caf");
  c.decoding = Decoding::Cp1252Strict;
  EXPECT_EQ(value_of(run_command(c)), "caf\u00e9");
}

TEST(Runner, OutputKeptAtTheLimitUpToItsLastLineBreak) {
  // Two whole lines, half a third, then it hangs (ignoring TERM, with a
  // grandchild holding the pipe).
  Command c = shell("trap '' TERM; printf 'one\\ntwo\\nthr'; printf 'err\\n' >&2; sleep 60 & sleep 60");
  c.time_limit_s = 0.5;
  c.capture_stderr = true;
  EXPECT_EQ(failure_of(run_command(c)), "time limit reached after 0.5 s")
      << "by default a time-out is a failure";
  c.keep_output_at_limit = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(value_of(run_command(c)), "one\ntwo\nerr\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Nothing written before the limit: empty text, not a failure.
  Command quiet = shell("sleep 60");
  quiet.time_limit_s = 0.3;
  quiet.keep_output_at_limit = true;
  EXPECT_EQ(value_of(run_command(quiet)), "");
  // A program that cannot be started still fails.
  Command missing;
  missing.argv = {"/nonexistent/ping"};
  missing.keep_output_at_limit = true;
  EXPECT_EQ(failure_of(run_command(missing)), "program not found: /nonexistent/ping");
}

// Each way a command fails, with the reason the caller is given.
TEST(Runner, EachFailureSaysWhy) {
  const auto argv = [](std::vector<std::string> args) {
    Command c;
    c.argv = std::move(args);
    return c;
  };
  const auto with = [](Command c, auto set) {
    set(c);
    return c;
  };
  const struct {
    const char* name;
    Command cmd;
    const char* reason;
  } cases[] = {
      {"nothing to run", Command{}, "no program to run"},
      {"not on the PATH", argv({"lumora-no-such-program-xyz"}),
       "program not found: lumora-no-such-program-xyz"},
      {"no such file", argv({"/nonexistent/ping", "-c", "1"}), "program not found: /nonexistent/ping"},
      {"not a program", argv({"/"}), "could not start /: Permission denied"},
      {"non-zero exit", shell("echo partial; exit 3"), "exit status 3"},
      {"shell cannot find the command", shell("lumora-no-such-program-xyz"), "exit status 127"},
      {"killed", shell("echo partial; kill -KILL $$"), "killed by signal 9"},
      {"time limit", with(shell("sleep 60"), [](Command& c) { c.time_limit_s = 0.25; }),
       "time limit reached after 0.25 s"},
      {"whole seconds", with(shell("sleep 60"), [](Command& c) { c.time_limit_s = 1; }),
       "time limit reached after 1 s"},
      {"invalid UTF-8", shell("printf 'caf\\351'"), "output is not valid UTF-8"},
      {"undefined Windows-1252 byte",
       with(shell("printf 'A\\201'"), [](Command& c) { c.decoding = Decoding::Cp1252Strict; }),
       "output is not valid Windows-1252"},
      {"the system's encoding",
       with(shell("printf 'caf\\351'"), [](Command& c) { c.decoding = Decoding::SystemDefault; }),
       "output is not valid text in the system's encoding"},
      {"kept output that does not decode",
       with(shell("printf 'caf\\351\\n'; sleep 60"),
            [](Command& c) {
              c.time_limit_s = 0.25;
              c.keep_output_at_limit = true;
            }),
       "output is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const Result<std::string> got = run_command(c.cmd);
    EXPECT_EQ(value_of(got), std::nullopt) << c.name;
    EXPECT_EQ(failure_of(got), c.reason) << c.name;
  }
}

// The tools answer in English and with "." as the decimal point whatever the
// user's language; the character set stays the user's.
TEST(Runner, ToolsSpeakEnglishInTheUsersCharacterSet) {
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;  // set before the call
    const char* want;                                      // LC_MESSAGES|LC_NUMERIC|LC_ALL|LC_CTYPE|LANGUAGE
  } cases[] = {
      {"LC_ALL moves to LC_CTYPE", {{"LC_ALL", "de_DE.UTF-8"}, {"LANGUAGE", "de"}}, "C|C||de_DE.UTF-8|"},
      {"LC_CTYPE kept", {{"LC_CTYPE", "fr_FR.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, "C|C||fr_FR.UTF-8|"},
      {"nothing set", {}, "C|C|||"},
  };
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_NUMERIC", "LANGUAGE"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
  }
  for (const auto& c : cases) {
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [n, v] : c.env) ::setenv(n, v, 1);
    EXPECT_EQ(
        value_of(run_command(shell(
            R"(printf '%s|%s|%s|%s|%s' "$LC_MESSAGES" "$LC_NUMERIC" "$LC_ALL" "$LC_CTYPE" "$LANGUAGE")"))),
        c.want)
        << c.name;
  }
  for (const auto& [n, v] : saved) {
    if (v) ::setenv(n.c_str(), v->c_str(), 1);
    else ::unsetenv(n.c_str());
  }
  // Other variables pass through untouched.
  ::setenv("LUMORA_RUNNER_TEST", "kept", 1);
  EXPECT_EQ(value_of(run_command(shell("printf %s \"$LUMORA_RUNNER_TEST\""))), "kept");
  ::unsetenv("LUMORA_RUNNER_TEST");
}

}  // namespace
}  // namespace lumora
