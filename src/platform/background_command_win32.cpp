// start_background on Windows: CreateProcessW inside a job object, its
// stdout (and stderr) on one pipe drained by a reader thread; the finish
// kills the job, then waits for the reader.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/background_command.h"
#include "platform/command_line_win32.h"
#include "platform/wide_text_win32.h"

namespace lumora {
namespace {

struct Child {
  HANDLE job = nullptr, process = nullptr, pipe = nullptr, reader = nullptr;
  std::string bytes;  // the reader's until it has ended
  bool done = false;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    stop();
    for (HANDLE h : {reader, pipe, process, job})
      if (h != nullptr) ::CloseHandle(h);
  }

  // Kills everything in the job; the pipe's writers are gone, so the reader
  // ends after what the pipe holds.
  void stop() {
    if (done) return;
    done = true;
    ::TerminateJobObject(job, 1);
    if (reader != nullptr && ::WaitForSingleObject(reader, 5000) == WAIT_TIMEOUT) {
      ::CancelSynchronousIo(reader);
      ::WaitForSingleObject(reader, 5000);
    }
  }
};

DWORD WINAPI read_all(LPVOID arg) {
  auto* c = static_cast<Child*>(arg);
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(c->pipe, buf, sizeof buf, &got, nullptr) || got == 0) break;
    c->bytes.append(buf, got);
  }
  return 0;
}

Failure could_not_start(const std::string& program, DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return fail("program not found: " + program);
  return fail("could not start " + program + ": system error " + std::to_string(error));
}

}  // namespace

Result<BackgroundFinish> start_background(const Command& cmd) {
  if (cmd.argv.empty()) return fail("no program to run");
  const std::string program = cmd.argv[0];
  std::wstring line;
  for (const std::string& a : cmd.argv) {
    if (!line.empty()) line += L' ';
    line += quote_windows_argument(to_wide(a));
  }
  if (line.size() >= 32767) return fail("command line longer than Windows allows");

  auto child = std::make_shared<Child>();
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&child->pipe, &write_end, &sa, 0)) return could_not_start(program, ::GetLastError());
  ::SetHandleInformation(child->pipe, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) nul = nullptr;
  const auto close_ends = [&] {
    ::CloseHandle(write_end);
    if (nul != nullptr) ::CloseHandle(nul);
  };

  child->job = ::CreateJobObjectW(nullptr, nullptr);
  if (child->job == nullptr) {
    const DWORD e = ::GetLastError();
    close_ends();
    child->done = true;
    return could_not_start(program, e);
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(child->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = write_end;
  si.hStdError = cmd.capture_stderr ? write_end : nul;
  PROCESS_INFORMATION pi{};
  std::vector<wchar_t> line_buf(line.begin(), line.end());
  line_buf.push_back(L'\0');
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  if (::GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;
  if (!::CreateProcessW(nullptr, line_buf.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si,
                        &pi)) {
    const DWORD e = ::GetLastError();
    close_ends();
    child->done = true;
    return could_not_start(program, e);
  }
  child->process = pi.hProcess;
  if (!::AssignProcessToJobObject(child->job, pi.hProcess)) {
    const DWORD e = ::GetLastError();
    ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hThread);
    close_ends();
    child->done = true;
    return could_not_start(program, e);
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  close_ends();  // only the child holds the write end now
  child->reader = ::CreateThread(nullptr, 0, read_all, child.get(), 0, nullptr);
  if (child->reader == nullptr) {
    const DWORD e = ::GetLastError();
    child->stop();
    return could_not_start(program, e);
  }

  const Decoding decoding = cmd.decoding;
  return BackgroundFinish([child, decoding]() -> Result<std::string> {
    child->stop();
    return decoded_output(whole_lines(child->bytes), decoding);
  });
}

}  // namespace lumora
