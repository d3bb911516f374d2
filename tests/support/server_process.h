// lumora-server run by a test as a real child process, its stderr appended
// to a log file and its stdout dropped.
#pragma once
#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

namespace lumora::testkit {

// The built lumora-server.
const std::string& server_program();

struct ServerProcess {
  pid_t pid = -1;             // -1 once it has exited (or never started)
  unsigned short port = 0;    // the collection service's, once listening
  int stop_signal = SIGKILL;  // what the destructor sends a server still running
  std::string log;

  // Starts lumora-server with `args` (the options, without the program);
  // with `listening`, waits as wait_listening does and fails the test,
  // with the log, when it does not come up.
  ServerProcess(std::vector<std::string> args, std::string log_path, bool listening = true);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Stops a server still running with stop_signal and reaps it.
  ~ServerProcess();

  // Waits up to six seconds for the last start's "listening" line in the
  // log and a 200 from GET /healthz on its port; false when it exits first
  // (pid then -1) or never answers.
  bool wait_listening();
  // Waits for it to exit; its wait status (0 if it was not running).
  int wait_exit();
};

}  // namespace lumora::testkit
