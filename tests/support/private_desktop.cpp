/*
 * Runs a display server and a session bus as child processes, each tied to the lifetime of one
 * object. The constructor blocks until the program reports its address through a pipe, and the
 * destructor ends and reaps it. If the program cannot be executed, the pipe closes without a line
 * and no address is set, with no exception thrown.
 */
#include "support/private_desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tally_agent::testing {

namespace {

// Starts `argv` with the write end of a pipe whose number replaces "{fd}" in the arguments,
// and answers the first line the program writes into it (its display or bus address).
std::string start_and_read_line(std::vector<std::string> argv, pid_t& pid) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  // The pipe's write end stays open across exec, so its number is all the program needs: with
  // descriptor 6, "{fd}" becomes "6".
  for (auto& word : argv) {
    if (word == "{fd}") word = std::to_string(fds[1]);
    if (word == "--print-address={fd}") word = "--print-address=" + std::to_string(fds[1]);
  }
  pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const int quiet = ::open("/dev/null", O_WRONLY);  // their notices are not the test's output
    ::dup2(quiet, STDERR_FILENO);
    std::vector<char*> args;
    for (auto& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now. Otherwise a program that exits without a word
  // would leave this read waiting forever instead of meeting end of file.
  std::string line;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  return line;
}

void stop(pid_t pid) {
  // To kill(), 0 means the caller's own group and -1 every process it may signal, so neither may
  // get through.
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace

bool program_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string rest = path ? path : "";
  // An empty entry, even the last, is searched as the current folder. Existence is enough; execute
  // permission is not checked.
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find(':', start), rest.size());
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(rest.substr(start, end - start)) / program, ec)) return true;
    start = end + 1;
  }
  return false;
}

PrivateXServer::PrivateXServer() {
  const std::string number = start_and_read_line(
      {"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, pid_);
  if (!number.empty()) display_ = ":" + number;
}

PrivateXServer::~PrivateXServer() { stop(pid_); }

PrivateSessionBus::PrivateSessionBus() {
  // --nofork keeps the daemon as the direct child, so pid_ is the process that stop() must end.
  address_ = start_and_read_line({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"}, pid_);
}

PrivateSessionBus::~PrivateSessionBus() { stop(pid_); }

}  // namespace tally_agent::testing
