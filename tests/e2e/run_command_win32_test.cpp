// The Windows command runner with real child processes (cmd.exe and a small
// test child), the code-page decodings, the console over pipes and the
// operating-system facts.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/os_info.h"
#include "platform/run_command.h"
#include "platform/text_decode.h"
#include "platform/wide_text_win32.h"
#include "fixture.h"
#include "probes.h"
#include "result_text.h"

namespace lumora {
namespace {

// Sets only the shell line and leaves argv empty, so the runner has to go through cmd.exe. Other
// settings stay at their defaults unless a test changes them.
Command shell(const std::string& line) {
  Command c;
  c.shell_line = line;
  return c;
}

// Runs the test child directly, with no shell in between. Its path becomes argv[0] and the given
// words follow, the first of them choosing what the child does ("exit", "args", "flood", "tree",
// "sleep", "bytes"). A caller may push more arguments onto argv before running it.
Command child(std::vector<std::string> args) {
  Command c;
  c.argv = {LUMORA_TEST_CHILD};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return c;
}

TEST(RunnerWin32, ShellLinesGoThroughCmd) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
    std::string reason;  // empty when it succeeds
  };
  // A row gives either a wanted text or a reason, not both. A failed result has no value and a
  // successful one has an empty reason, so the loop can check both sides of every row.
  const Case cases[] = {
      {"echo hello", "hello\r\n", ""},
      {"echo a& echo b", "a\r\nb\r\n", ""},                   // cmd's own command separator
      {"echo \"quoted words\"", "\"quoted words\"\r\n", ""},  // the outer quotes of /s /c only
      {"exit /b 3", std::nullopt, "exit status 3"},
      {"lumora-no-such-command-xyz", std::nullopt, "exit status 9009"},  // cmd: not recognised
  };
  for (const Case& c : cases) {
    const Result<std::string> got = run_command(shell(c.line));
    EXPECT_EQ(value_of(got), c.want) << c.line;
    EXPECT_EQ(failure_of(got), c.reason) << c.line;
  }
}

TEST(RunnerWin32, ExitStatusRule) {
  Command c = child({"exit", "3"});
  EXPECT_EQ(failure_of(run_command(c)), "exit status 3");
  // The child still exits with 3, but the status no longer counts, so the text it wrote before
  // exiting comes back as the value.
  c.nonzero_is_failure = false;
  EXPECT_EQ(value_of(run_command(c)), "partial");
}

TEST(RunnerWin32, ArgumentsReachTheChildUnchanged) {
  // Each one needs a different rule of the Windows command-line quoting.
  const std::vector<std::string> args = {"plain",
                                         "two words",
                                         "",
                                         "tab\there",
                                         "quote\"inside",
                                         "\"",
                                         "back\\slash",
                                         "trailing\\",
                                         "trailing space\\ ",
                                         "x\\\"y",
                                         "\\\\server\\share\\",
                                         "%PATH%",
                                         "&|<>^",
                                         "caf\xc3\xa9 \xe2\x82\xac"};
  Command c = child({"args"});
  std::string want;
  for (const std::string& a : args) {
    // The child prints every argument in brackets with nothing between them, so a quoting mistake
    // shows up in the text: "two words" must give [two words], not [two][words], and the empty
    // argument must still appear as [].
    c.argv.push_back(a);
    want += "[" + a + "]";
  }
  EXPECT_EQ(value_of(run_command(c)), want);
}

TEST(RunnerWin32, MissingProgramFailsEvenWhenStatusIsIgnored) {
  Command c;
  c.argv = {"lumora-no-such-program-xyz", "-n", "1"};
  c.nonzero_is_failure = false;
  EXPECT_EQ(failure_of(run_command(c)), "program not found: lumora-no-such-program-xyz");
  // The bare name above has to be searched for, while this one carries its own directory. Both
  // must give the same kind of reason, with the program spelled as the caller wrote it.
  c.argv = {"C:\\nonexistent\\ping.exe"};
  EXPECT_EQ(failure_of(run_command(c)), "program not found: C:\\nonexistent\\ping.exe");
  // With argv emptied and no shell line set, there is nothing to start, which has a reason of its
  // own.
  c.argv.clear();
  EXPECT_EQ(failure_of(run_command(c)), "no program to run");
}

TEST(RunnerWin32, BothPipesBeyond64KiBWithoutDeadlock) {
  // 200 KiB on stderr first, then on stdout: a runner that reads one pipe at
  // a time waits forever on the other's full buffer.
  Command c = child({"flood", "204800"});
  c.capture_stderr = true;
  // If the runner did deadlock, the limit would turn the hang into a failure that the next check
  // reports.
  c.time_limit_s = 30;
  const auto out = run_command(c);
  ASSERT_TRUE(out.ok()) << out.reason();
  // Two streams of 204800 bytes make 409600. The first 'e' at offset 204800 then shows that all of
  // stdout comes before any of stderr, although the child wrote stderr first.
  ASSERT_EQ(out->size(), 409600u);
  EXPECT_EQ(out->find('e'), 204800u);  // stdout first, then the captured stderr
  EXPECT_EQ(out->find('o'), 0u);

  Command uncaptured = child({"flood", "40"});  // stderr goes to this process's own
  EXPECT_EQ(value_of(run_command(uncaptured)), std::string(40, 'o'));
}

// GetTempPathW returns a path that ends in a backslash, so the name is appended without a
// separator. The name is used as given, with nothing added to make it unique.
std::string temp_file_path(const char* name) {
  wchar_t dir[MAX_PATH];
  ::GetTempPathW(MAX_PATH, dir);
  return to_utf8(dir) + name;
}

TEST(RunnerWin32, TimeLimitKillsTheChildAndItsChild) {
  const std::string pidfile = temp_file_path("lumora-runner-tree.pid");
  // A file left by an earlier run would hold an old process id, and the test could then pass
  // without the child having started anything.
  std::remove(pidfile.c_str());
  Command c = child({"tree", pidfile});
  // The limit must be long enough for the child to start its own child and write the pid file
  // before both are killed.
  c.time_limit_s = 3;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(run_command(c)), "time limit reached after 3 s");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound, a little under the 3 s limit, shows that the child was not ended early. The
  // upper one shows that the runner did not wait for the child's sleep to finish.
  EXPECT_GE(took, 2.5);
  EXPECT_LT(took, 30.0);  // the child sleeps 60 s

  std::ifstream f(pidfile);
  // Stays 0 if the file is missing or empty, which the assertion below reports.
  DWORD pid = 0;
  f >> pid;
  ASSERT_NE(pid, 0u) << "the child never started its own child";
  // SYNCHRONIZE is the right that waiting on the process needs. A null handle is taken to mean
  // that the process has already gone.
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (grandchild != nullptr) {  // still known: it must be gone (or go) at once
    EXPECT_EQ(::WaitForSingleObject(grandchild, 5000), WAIT_OBJECT_0) << "the grandchild outlived the limit";
    ::CloseHandle(grandchild);
  }
  // Windows does not delete a file while an ordinary stream still has it open, so the stream is
  // closed first.
  f.close();
  std::remove(pidfile.c_str());
}

TEST(RunnerWin32, ChildWithinItsLimitFinishes) {
  Command c = child({"sleep", "300"});
  // A limit that is not reached must change nothing: the child ends by itself and its output is
  // returned as usual.
  c.time_limit_s = 20;
  EXPECT_EQ(value_of(run_command(c)), "awake");
}

TEST(DecodingsWin32, RunnerOutputThroughEachDecoding) {
  struct Case {
    const char* hex;
    Decoding d;
    std::optional<std::string> want;
    std::string reason;  // empty when it decodes
  };
  // In 41814D the bytes are A, 0x81 and M: the strict decoding refuses the whole text, the lenient
  // one drops the middle byte and gives "AM". In 41c342 the c3 opens a two-byte UTF-8 sequence
  // that 42 cannot continue, so only c3 is dropped and "AB" remains.
  const Case cases[] = {
      {"e980", Decoding::Cp1252Strict, "\xc3\xa9\xe2\x82\xac", ""},                          // é €
      {"41814D", Decoding::Cp1252Strict, std::nullopt, "output is not valid Windows-1252"},  // 0x81 undefined
      {"41814D", Decoding::Cp1252Lenient, "AM", ""},  // ... and dropped
      {"419d8d8f90", Decoding::Cp1252Lenient, "A", ""},
      {"c3a9", Decoding::Utf8Strict, "\xc3\xa9", ""},
      {"41c3", Decoding::Utf8Strict, std::nullopt, "output is not valid UTF-8"},  // cut sequence
      {"41c342", Decoding::Utf8Lenient, "AB", ""},
  };
  for (const Case& c : cases) {
    // The bytes are passed as hex digits, so the command line carries plain ASCII and only the
    // decoding of the output is tested.
    Command cmd = child({"bytes", c.hex});
    cmd.decoding = c.d;
    const Result<std::string> got = run_command(cmd);
    EXPECT_EQ(value_of(got), c.want) << c.hex;
    EXPECT_EQ(failure_of(got), c.reason) << c.hex;
  }
}

TEST(DecodingsWin32, CodePages) {
  struct Case {
    unsigned cp;
    std::string bytes;
    std::optional<std::string> want;
  };
  // A byte that cannot be decoded makes the whole result empty instead of putting a replacement
  // character in the text. The cut UTF-8 row has the first two of the three bytes of the euro
  // sign. Empty input is valid and gives empty text.
  const Case cases[] = {
      {850, "Paquets : envoy\x82s", "Paquets : envoy\xc3\xa9s"},  // OEM Western European
      {437, "\x81", "\xc3\xbc"},                                  // OEM United States: ü
      {1252, "\x80", "\xe2\x82\xac"},
      {1252, "\x81", std::nullopt},  // the program's own strict table, not the system's best fit
      {65001, "\xe2\x82\xac", "\xe2\x82\xac"},
      {65001, "\xe2\x82", std::nullopt},
      {932, "\x82\xa0", "\xe3\x81\x82"},  // Shift-JIS: あ
      {850, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_code_page(c.bytes, c.cp), c.want) << "code page " << c.cp;
  }
}

TEST(DecodingsWin32, SystemDefaultFollowsTheConsoleCodePage) {
  // The output code page belongs to the console, not to this test, so it is put back at the end.
  const UINT before = ::GetConsoleOutputCP();
  if (!::SetConsoleOutputCP(850)) {
    // No console: the OEM code page is the default.
    EXPECT_EQ(decode_system_default("A"), "A");
    EXPECT_EQ(console_code_page(), ::GetOEMCP());
    // Nothing was changed on this path, so there is nothing to restore.
    return;
  }
  EXPECT_EQ(decode_system_default("envoy\x82s"), "envoy\xc3\xa9s");
  ::SetConsoleOutputCP(CP_UTF8);
  EXPECT_EQ(decode_system_default("\xe2\x82\xac"), "\xe2\x82\xac");
  // The same byte that is é in code page 850 is a lone continuation byte in UTF-8. Getting no
  // value here proves that the decoder follows the console's current setting.
  EXPECT_EQ(decode_system_default("\x82"), std::nullopt);
  ::SetConsoleOutputCP(before);
}

TEST(OsInfoWin32, Facts) {
  EXPECT_EQ(os_family(), "Windows");
  const auto mem = total_memory_bytes();
  ASSERT_TRUE(mem.has_value());
  // 256 << 20 is 268435456 bytes, or 256 MiB: a floor that catches a wrong unit without depending
  // on the machine.
  EXPECT_GT(*mem, std::uint64_t{256} << 20);
  const auto cpus = logical_processors();
  ASSERT_TRUE(cpus.has_value());
  SYSTEM_INFO si{};
  ::GetSystemInfo(&si);
  EXPECT_EQ(*cpus, si.dwNumberOfProcessors);  // one processor group here

  const std::string dir = executable_dir();
  ASSERT_FALSE(dir.empty());
  // The directory is checked by looking for the test program inside it, so this name must match
  // the built executable. The wide call keeps a path with non-ASCII characters intact.
  const DWORD attrs = ::GetFileAttributesW(to_wide(dir + "\\lumora_tests.exe").c_str());
  EXPECT_NE(attrs, INVALID_FILE_ATTRIBUTES) << dir;
}

TEST(OsInfoWin32, SetEnvReachesTheRuntimeTheSystemAndChildren) {
  // The C runtime keeps its own copy of the environment beside the system's, and either can be
  // stale. The test reads both, with a non-ASCII value, and then checks what a child process
  // inherits.
  ASSERT_TRUE(set_env("LUMORA_TEST_VALUE", "C:\\Users\\J\xc3\xbcrgen\\lumora-ca-bundle.pem"));
  const wchar_t* crt = ::_wgetenv(L"LUMORA_TEST_VALUE");
  ASSERT_NE(crt, nullptr);
  EXPECT_EQ(to_utf8(crt), "C:\\Users\\J\xc3\xbcrgen\\lumora-ca-bundle.pem");
  wchar_t buf[256];
  const DWORD n = ::GetEnvironmentVariableW(L"LUMORA_TEST_VALUE", buf, 256);
  // On success n is the length without the terminator, so the view covers exactly the value.
  EXPECT_EQ(to_utf8(std::wstring_view(buf, n)), "C:\\Users\\J\xc3\xbcrgen\\lumora-ca-bundle.pem");
  ASSERT_TRUE(set_env("LUMORA_TEST_VALUE", "seen-by-children"));
  EXPECT_EQ(value_of(run_command(shell("echo %LUMORA_TEST_VALUE%"))), "seen-by-children\r\n");
}

// Swaps one standard handle for the length of a test.
class StdHandleSwap {
 public:
  // The old handle is saved in the initializer list, before the body replaces it. The object does
  // not own the new handle: the caller closes it, after the swap has ended.
  StdHandleSwap(DWORD which, HANDLE h) : which_(which), saved_(::GetStdHandle(which)) {
    ::SetStdHandle(which, h);
  }
  ~StdHandleSwap() { ::SetStdHandle(which_, saved_); }
  // A copy would restore the saved handle a second time, possibly in the middle of a later swap.
  StdHandleSwap(const StdHandleSwap&) = delete;
  StdHandleSwap& operator=(const StdHandleSwap&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

// Reads a fixed number of lines through the real console code, with a pipe as standard input. All
// of the input is written before anything reads it, so it must fit in the pipe's buffer or
// WriteFile would block.
std::vector<std::optional<std::string>> lines_from_pipe(const std::string& input, int reads) {
  HANDLE r = nullptr, w = nullptr;
  EXPECT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  DWORD written = 0;
  if (!input.empty()) ::WriteFile(w, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  ::CloseHandle(w);  // the end of input
  std::vector<std::optional<std::string>> got;
  {
    // The inner block ends the swap before the read end is closed, so standard input never refers
    // to a closed handle.
    StdHandleSwap in(STD_INPUT_HANDLE, r);
    const Console con = std_console();
    for (int i = 0; i < reads; ++i) got.push_back(con.read_line());
  }
  ::CloseHandle(r);
  return got;
}

TEST(ConsoleWin32, LinesFromAPipe) {
  using Lines = std::vector<std::optional<std::string>>;
  struct Case {
    const char* name;
    std::string input;
    Lines want;
  };
  const Case cases[] = {
      {"CR LF and LF lines, last without a break",
       "Library\r\n\nMain Hall\nlast",
       {"Library", "", "Main Hall", "last", std::nullopt}},
      {"UTF-8 passes through",
       "B\xc3\xbc"
       "cherei \xe2\x9c\x93\r\n",
       {"B\xc3\xbc"
        "cherei \xe2\x9c\x93",
        std::nullopt, std::nullopt}},
      {"empty input", "", {std::nullopt, std::nullopt}},
      {"only a line break", "\r\n", {"", std::nullopt}},
  };
  for (const Case& c : cases) {
    // The number of reads is the length of the wanted list. Each std::nullopt at its end is
    // therefore one read past the last line, and two of them check that the end of input is
    // reported again.
    EXPECT_EQ(lines_from_pipe(c.input, static_cast<int>(c.want.size())), c.want) << c.name;
  }
}

TEST(ConsoleWin32, OutputToAPipeIsUtf8) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  {
    // The swap ends with this block. The write end must then be closed before the loop below,
    // because ReadFile reports the end only when no writer is left.
    StdHandleSwap out(STD_OUTPUT_HANDLE, w);
    std_console().write("[\xe2\x9c\x93] Caf\xc3\xa9 \xe2\x96\x88\xe2\x96\x91\n");
  }
  ::CloseHandle(w);
  std::string got;
  char buf[256];
  DWORD n = 0;
  while (::ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  ::CloseHandle(r);
  EXPECT_EQ(got, "[\xe2\x9c\x93] Caf\xc3\xa9 \xe2\x96\x88\xe2\x96\x91\n");
}

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // The byte must be unsigned: a negative char would give a negative index. For example, 0xe9
  // gives digits 14 and 9, which is "e9".
  for (const unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// The echo probes with their own command settings through the real runner;
// only the program is the test child, which writes a captured German ping.
CommandRunner child_as_ping(const std::string& mode, const std::string& captured) {
  // The hex text is made once and held by value, so the returned runner does not depend on the
  // arguments of this call.
  return [mode, hex = hex_of(captured)](const Command& echo) {
    Command c = echo;
    // Only argv is replaced. The time limit, decoding and other settings chosen by the probe stay
    // in force, and those are what the test is about.
    c.argv = {LUMORA_TEST_CHILD, mode, hex};
    return run_command(c);
  };
}

TEST(EchoProbesWin32, GermanPingThroughTheRealRunner) {
  // German ping writes in the console's code page, UTF-8 once the program
  // has set it; the replies and the count are read by shape either way.
  const UINT before = ::GetConsoleOutputCP();
  // GetConsoleOutputCP returns 0 without a console. The code page is then left alone, and the flag
  // also keeps the restore below from running.
  const bool console = before != 0 && ::SetConsoleOutputCP(CP_UTF8);
  const CommandRunner finished = child_as_ping("bytes", testing::fixture("ping/windows_german.txt"));
  const auto jitter = measure_jitter(finished, "Windows", "10.20.0.1", 4);
  EXPECT_EQ(value_of(jitter), 1.25) << failure_of(jitter);
  const auto loss = measure_packet_loss(finished, "Windows", "10.20.0.1", 4);
  // One lost echo out of the four sent is 25 percent.
  EXPECT_EQ(value_of(loss), 25.0) << failure_of(loss);

  // Cut off at the limit: what it printed is kept, the missing echoes lost.
  const CommandRunner cut = child_as_ping("hang", testing::fixture("ping/windows_german_cut_at_limit.txt"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(value_of(measure_jitter(cut, "Windows", "10.20.0.1", 10, 2)), 4.64);
  // The last argument is the limit in seconds. With 20 echoes asked for, 85 percent lost means
  // that three replies were counted: 17 / 20.
  EXPECT_EQ(value_of(measure_packet_loss(cut, "Windows", "10.20.0.1", 20, 2)), 85.0);
  // The two limits add up to about 4 s. The wide margin allows for slow machines but still fails
  // if the hanging child is waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(40));
  if (console) ::SetConsoleOutputCP(before);

  // No such program: not measured.
  const CommandRunner missing = [](const Command& echo) {
    Command c = echo;
    c.argv = {"lumora-no-such-ping.exe", "-n", "4", "10.20.0.1"};
    return run_command(c);
  };
  const Result<double> r = measure_packet_loss(missing, "Windows", "10.20.0.1", 4);
  EXPECT_EQ(value_of(r), std::nullopt);
  // The probe gives its own reason here, not the runner's "program not found" text.
  EXPECT_EQ(failure_of(r), "ping could not be run");
}

TEST(DecodingsWin32, OwnCodePage850TableAgreesWithTheSystems) {
  // Code page 850 has one byte per character, so the 256 single bytes cover the whole table.
  for (unsigned b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    EXPECT_EQ(decode_known_code_page(byte, 850), decode_code_page(byte, 850)) << "byte " << b;
  }
}

}  // namespace
}  // namespace lumora
