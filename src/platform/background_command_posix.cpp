// start_background on POSIX: fork/exec in a new process group with stdout
// (and stderr) on one pipe; the finish kills the group, then drains the pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/background_command.h"
#include "platform/tool_environment_posix.h"

extern char** environ;

namespace lumora {
namespace {

// The running child: killed and reaped when it is read, or when it is
// dropped unread.
struct Child {
  pid_t pid = -1;
  int fd = -1;
  bool done = false;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  void stop() {
    if (done) return;
    done = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Result<BackgroundFinish> start_background(const Command& cmd) {
  std::vector<std::string> args = cmd.argv;
  if (args.empty()) return fail("no program to run");
  const std::string program = args[0];
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_entries = tool_environment();
  std::vector<char*> envp;
  for (std::string& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], exec_err[2];
  if (::pipe(out) != 0) return fail("could not start " + program + ": " + std::strerror(errno));
  if (::pipe(exec_err) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail("could not start " + program + ": " + std::strerror(e));
  }
  ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(exec_err[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(exec_err[1], F_SETFD, FD_CLOEXEC);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int fd : {out[0], out[1], exec_err[0], exec_err[1], devnull})
      if (fd >= 0) ::close(fd);
    return fail("could not start " + program + ": " + std::strerror(e));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (cmd.capture_stderr) {
      ::dup2(out[1], STDERR_FILENO);
    } else if (devnull >= 0) {
      // Nothing of a side task reaches the console while the run draws it.
      ::dup2(devnull, STDERR_FILENO);
    }
    ::signal(SIGPIPE, SIG_DFL);
    environ = envp.data();
    ::execvp(argv[0], argv.data());
    const int e = errno;
    ssize_t ignored = ::write(exec_err[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  if (devnull >= 0) ::close(devnull);
  ::close(out[1]);
  ::close(exec_err[1]);

  auto child = std::make_shared<Child>();
  child->pid = pid;
  child->fd = out[0];

  int exec_errno = 0;
  for (;;) {
    const ssize_t n = ::read(exec_err[0], &exec_errno, sizeof exec_errno);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) exec_errno = 0;
    break;
  }
  ::close(exec_err[0]);
  if (exec_errno != 0) {
    child->stop();
    ::close(child->fd);
    child->fd = -1;
    if (exec_errno == ENOENT) return fail("program not found: " + program);
    return fail("could not start " + program + ": " + std::strerror(exec_errno));
  }

  const Decoding decoding = cmd.decoding;
  BackgroundFinish finish = [child, decoding]() -> Result<std::string> {
    if (child->fd < 0) return fail("already read");
    // Killed first: every writer gone, the pipe then ends after what it holds.
    child->stop();
    std::string bytes;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(child->fd, buf, sizeof buf);
      if (n > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(child->fd);
    child->fd = -1;
    return decoded_output(whole_lines(bytes), decoding);
  };
  // Dropped unread: the child still goes, and so does the pipe.
  std::shared_ptr<void> guard(nullptr, [child](void*) {
    child->stop();
    if (child->fd >= 0) ::close(child->fd);
    child->fd = -1;
  });
  return BackgroundFinish([finish, guard]() { return finish(); });
}

}  // namespace lumora
