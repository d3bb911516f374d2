// run_command on POSIX: fork/exec in a new process group, both pipes drained
// by one poll loop, the whole group killed at the time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/run_command.h"
#include "platform/tool_environment_posix.h"

extern char** environ;

namespace lumora {

// This process's environment for a tool: messages and numbers as the
// program reads them (English, "." as the decimal point), the character set
// as the user has it. LC_ALL would override both, so its value moves to
// LC_CTYPE; LANGUAGE would override the messages' language.
std::vector<std::string> tool_environment() {
  std::vector<std::string> env;
  std::string lc_all, lc_ctype;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "LC_ALL") {
      lc_all = entry.substr(name.size() + 1);
    } else if (name == "LC_CTYPE") {
      lc_ctype = entry.substr(name.size() + 1);
    } else if (name != "LC_MESSAGES" && name != "LC_NUMERIC" && name != "LANGUAGE") {
      env.push_back(entry);
    }
  }
  if (!lc_all.empty()) lc_ctype = lc_all;
  if (!lc_ctype.empty()) env.push_back("LC_CTYPE=" + lc_ctype);
  env.push_back("LC_MESSAGES=C");
  env.push_back("LC_NUMERIC=C");
  return env;
}

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int r = -1;
  int w = -1;
  bool open(bool cloexec_both) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    r = fds[0];
    w = fds[1];
    ::fcntl(r, F_SETFD, FD_CLOEXEC);
    if (cloexec_both) ::fcntl(w, F_SETFD, FD_CLOEXEC);
    return true;
  }
  void close_both() {
    close_fd(r);
    close_fd(w);
  }
};

// Milliseconds left before the deadline (-1: none), at least 0.
int ms_left(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Failure could_not_start(const std::string& program, int err) {
  return fail("could not start " + program + ": " + std::strerror(err));
}

}  // namespace

Result<std::string> run_command(const Command& cmd) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are made.
  std::vector<std::string> args;
  if (!cmd.shell_line.empty()) {
    args = {"/bin/sh", "-c", cmd.shell_line};
  } else {
    args = cmd.argv;
  }
  if (args.empty()) return fail("no program to run");
  const std::string program = args[0];
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_entries = tool_environment();
  std::vector<char*> envp;
  for (std::string& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe out, err, exec_err;
  if (!out.open(false)) return could_not_start(program, errno);
  if (cmd.capture_stderr && !err.open(false)) {
    const int e = errno;
    out.close_both();
    return could_not_start(program, e);
  }
  if (!exec_err.open(true)) {
    const int e = errno;
    out.close_both();
    err.close_both();
    return could_not_start(program, e);
  }
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int fork_errno = errno;
    out.close_both();
    err.close_both();
    exec_err.close_both();
    if (devnull >= 0) ::close(devnull);
    return could_not_start(program, fork_errno);
  }
  if (pid == 0) {
    // Child: its own process group, so the limit can kill its children too.
    ::setpgid(0, 0);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);  // never steal the console's input
    ::dup2(out.w, STDOUT_FILENO);
    if (cmd.capture_stderr) ::dup2(err.w, STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    environ = envp.data();  // execvp searches PATH and passes environ on
    ::execvp(argv[0], argv.data());
    const int e = errno;
    ssize_t ignored = ::write(exec_err.w, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }

  ::setpgid(pid, pid);  // also from the parent, so the group exists before any kill
  if (devnull >= 0) ::close(devnull);
  close_fd(out.w);
  close_fd(err.w);
  close_fd(exec_err.w);

  std::optional<Clock::time_point> deadline;
  if (cmd.time_limit_s) {
    deadline = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*cmd.time_limit_s));
  }

  // Did exec fail? The pipe closes on a successful exec.
  int exec_errno = 0;
  for (;;) {
    const ssize_t n = ::read(exec_err.r, &exec_errno, sizeof exec_errno);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) exec_errno = 0;
    break;
  }
  close_fd(exec_err.r);
  if (exec_errno != 0) {
    out.close_both();
    err.close_both();
    kill_group(pid);
    if (exec_errno == ENOENT) return fail("program not found: " + program);
    return could_not_start(program, exec_errno);
  }

  std::string out_bytes, err_bytes;
  char buf[65536];
  bool timed_out = false;
  while (out.r >= 0 || err.r >= 0) {
    pollfd fds[2];
    nfds_t nfds = 0;
    if (out.r >= 0) fds[nfds++] = {out.r, POLLIN, 0};
    if (err.r >= 0) fds[nfds++] = {err.r, POLLIN, 0};
    const int left = ms_left(deadline);
    if (deadline && left == 0) {
      timed_out = true;
      break;
    }
    const int pr = ::poll(fds, nfds, left);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;  // the deadline check above ends the loop
    for (nfds_t k = 0; k < nfds; ++k) {
      if (fds[k].revents == 0) continue;
      int& fd = (fds[k].fd == out.r) ? out.r : err.r;
      std::string& sink = (fds[k].fd == out.r) ? out_bytes : err_bytes;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
      }
    }
  }
  out.close_both();
  err.close_both();

  if (timed_out) {
    kill_group(pid);
    if (!cmd.keep_output_at_limit) return time_limit_reached(*cmd.time_limit_s);
    return decoded_output(whole_lines(out_bytes) + whole_lines(err_bytes), cmd.decoding);
  }

  // Both pipes are closed; wait for the child, still within the limit.
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail("could not wait for " + program + ": " + std::strerror(errno));
    if (ms_left(deadline) == 0) {
      kill_group(pid);
      if (!cmd.keep_output_at_limit) return time_limit_reached(*cmd.time_limit_s);
      return decoded_output(whole_lines(out_bytes) + whole_lines(err_bytes), cmd.decoding);
    }
    ::usleep(2000);
  }

  if (cmd.nonzero_is_failure) {
    if (WIFSIGNALED(status)) return fail("killed by signal " + std::to_string(WTERMSIG(status)));
    if (!WIFEXITED(status)) return fail("ended without an exit status");
    if (WEXITSTATUS(status) != 0) return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return decoded_output(out_bytes + err_bytes, cmd.decoding);
}

}  // namespace lumora
