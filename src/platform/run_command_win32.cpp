// run_command on Windows: CreateProcessW inside a job object (so the time
// limit kills the child and everything it started), both pipes drained by
// their own reader threads, and `cmd.exe /c` for shell command lines.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/command_line_win32.h"
#include "platform/run_command.h"
#include "platform/wide_text_win32.h"

namespace lumora {

// One argument quoted so that CommandLineToArgvW and the C runtime's
// argument parser give it back unchanged.
std::wstring quote_windows_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t ch : arg) {
    if (ch == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each is doubled.
    out.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += ch;
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  out += L'"';
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE x = nullptr) {
    if (h != nullptr) ::CloseHandle(h);
    h = (x == INVALID_HANDLE_VALUE) ? nullptr : x;
  }
  explicit operator bool() const { return h != nullptr; }
};

// cmd.exe from the system directory, never one found in the current directory.
std::wstring cmd_exe_path() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"cmd.exe";
  return std::wstring(dir, n) + L"\\cmd.exe";
}

struct Reader {
  HANDLE pipe = nullptr;
  std::string bytes;
  std::atomic<bool> stop{false};  // set before a blocked read is cancelled
};

DWORD WINAPI read_pipe(LPVOID arg) {
  auto* r = static_cast<Reader*>(arg);
  char buf[65536];
  while (!r->stop) {
    DWORD got = 0;
    if (!::ReadFile(r->pipe, buf, sizeof buf, &got, nullptr) || got == 0) break;
    r->bytes.append(buf, got);
  }
  return 0;
}

bool make_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return false;
  read_end.reset(r);
  write_end.reset(w);
  // Only the child's end is inherited.
  return ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != 0;
}

// An inheritable duplicate of one of this process's standard handles.
HANDLE inheritable_copy(DWORD which) {
  const HANDLE src = ::GetStdHandle(which);
  if (src == nullptr || src == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), src, ::GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return dup;
}

DWORD ms_left(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return INFINITE;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

Failure could_not_start(const std::string& program, DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return fail("program not found: " + program);
  }
  return fail("could not start " + program + ": system error " + std::to_string(error));
}

}  // namespace

Result<std::string> run_command(const Command& cmd) {
  std::wstring application;  // empty: CreateProcessW finds argv[0] the usual way
  std::wstring line;
  const std::string program = cmd.shell_line.empty() ? (cmd.argv.empty() ? "" : cmd.argv[0]) : "cmd.exe";
  if (!cmd.shell_line.empty()) {
    application = cmd_exe_path();
    // /d: no AutoRun commands; /s /c "...": cmd removes only the outer quotes
    // and runs the rest exactly as written.
    line = L"cmd.exe /d /s /c \"" + to_wide(cmd.shell_line) + L"\"";
  } else {
    if (program.empty()) return fail("no program to run");
    for (const std::string& a : cmd.argv) {
      if (!line.empty()) line += L' ';
      line += quote_windows_argument(to_wide(a));
    }
  }
  if (line.size() >= 32767) return fail("command line longer than Windows allows");

  Handle out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w)) return could_not_start(program, ::GetLastError());
  if (cmd.capture_stderr) {
    if (!make_pipe(err_r, err_w)) return could_not_start(program, ::GetLastError());
  } else {
    err_w.reset(inheritable_copy(STD_ERROR_HANDLE));
  }
  // The child never reads the console's input.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                           nullptr));

  // Killing the job kills every process in it; closing its last handle too,
  // so nothing the command started outlives this call.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return could_not_start(program, ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.h;
  si.hStdOutput = out_w.h;
  si.hStdError = err_w.h;
  PROCESS_INFORMATION pi{};
  std::vector<wchar_t> line_buf(line.begin(), line.end());
  line_buf.push_back(L'\0');
  // Suspended until it is in the job, so not even its first child escapes.
  // Console tools share this program's console, and so its code page (the
  // system default decoding reads that); without a console of our own they
  // get none rather than a window of their own.
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  if (::GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;
  const BOOL started = ::CreateProcessW(application.empty() ? nullptr : application.c_str(), line_buf.data(),
                                        nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi);
  if (!started) return could_not_start(program, ::GetLastError());
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.h, process.h)) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, INFINITE);
    return could_not_start(program, error);
  }
  ::ResumeThread(thread.h);
  // Only the child holds the write ends now: its exit (and its children's)
  // closes the pipes and ends the readers.
  out_w.reset();
  err_w.reset();
  nul.reset();

  std::optional<Clock::time_point> deadline;
  if (cmd.time_limit_s) {
    deadline = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*cmd.time_limit_s));
  }

  Reader out_reader;
  out_reader.pipe = out_r.h;
  Reader err_reader;
  err_reader.pipe = err_r.h;
  Handle out_thread(::CreateThread(nullptr, 0, read_pipe, &out_reader, 0, nullptr));
  Handle err_thread;
  if (cmd.capture_stderr) err_thread.reset(::CreateThread(nullptr, 0, read_pipe, &err_reader, 0, nullptr));
  if (!out_thread || (cmd.capture_stderr && !err_thread)) {
    const DWORD error = ::GetLastError();
    ::TerminateJobObject(job.h, 1);
    if (out_thread) ::WaitForSingleObject(out_thread.h, INFINITE);
    if (err_thread) ::WaitForSingleObject(err_thread.h, INFINITE);
    return could_not_start(program, error);
  }

  // Both pipes at their end and the child gone, all within the limit.
  HANDLE waits[3] = {process.h, out_thread.h, err_thread.h};
  const DWORD nwaits = err_thread ? 3 : 2;
  const DWORD w = ::WaitForMultipleObjects(nwaits, waits, TRUE, ms_left(deadline));
  const bool finished = w < WAIT_OBJECT_0 + nwaits;
  if (!finished) {
    ::TerminateJobObject(job.h, 1);
    // With every writer killed the readers see the pipes close; a pipe
    // still held open from outside the job has its read cancelled.
    if (::WaitForMultipleObjects(nwaits - 1, waits + 1, TRUE, 5000) == WAIT_TIMEOUT) {
      out_reader.stop = true;
      err_reader.stop = true;
      while (::WaitForMultipleObjects(nwaits - 1, waits + 1, TRUE, 100) == WAIT_TIMEOUT) {
        ::CancelSynchronousIo(out_thread.h);
        if (err_thread) ::CancelSynchronousIo(err_thread.h);
      }
    }
    ::WaitForSingleObject(process.h, 5000);
    if (!cmd.keep_output_at_limit) {
      if (w != WAIT_TIMEOUT || !cmd.time_limit_s) return fail("could not wait for " + program);
      return time_limit_reached(*cmd.time_limit_s);
    }
    // The readers have ended: their bytes are this thread's to read.
    return decoded_output(whole_lines(out_reader.bytes) + whole_lines(err_reader.bytes), cmd.decoding);
  }

  DWORD code = 1;
  ::GetExitCodeProcess(process.h, &code);
  if (cmd.nonzero_is_failure && code != 0) return fail("exit status " + std::to_string(code));
  return decoded_output(out_reader.bytes + err_reader.bytes, cmd.decoding);
}

}  // namespace lumora
