#include "server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "service_testkit.h"
#include "test_paths.h"

extern char** environ;

namespace lumora::testkit {
namespace {

std::string text_of(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

const std::string& server_program() {
  static const std::string path = std::string(LUMORA_BUILD_DIR) + "/service/lumora-server";
  return path;
}

ServerProcess::ServerProcess(std::vector<std::string> args, std::string log_path, bool listening)
    : log(std::move(log_path)) {
  args.insert(args.begin(), server_program());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, server_program().c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (listening && !wait_listening()) ADD_FAILURE() << "lumora-server did not start:\n" << text_of(log);
}

bool ServerProcess::wait_listening() {
  const std::regex line("collection service listening on \\S+ port (\\d+)");
  for (int i = 0; i < 300 && pid > 0; ++i) {
    const std::string text = text_of(log);
    // Only the last start's line counts: a log may be appended to.
    std::string last;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
      last = (*it)[1];
    if (!last.empty()) {
      port = static_cast<unsigned short>(std::stoi(last));
      if (send(port, Request{}).status == 200) return true;
    }
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServerProcess::wait_exit() {
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  pid = -1;
  return st;
}

ServerProcess::~ServerProcess() {
  if (pid <= 0) return;
  kill(pid, stop_signal);
  wait_exit();
}

}  // namespace lumora::testkit
