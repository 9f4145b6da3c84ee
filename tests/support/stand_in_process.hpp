// A live child process for tests that need one: it only waits, and ends (and is reaped) with
// end() or the object. Owned by one test thread.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tally_agent::testing {

// A child process that does nothing until end(): a live process of a known id (the connector
// as the installer sees it, a writer still at work).
class StandInProcess {
 public:
  StandInProcess() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      char c;
      while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    write_end_ = fds[1];
  }
  ~StandInProcess() { end(); }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;
  int pid() const { return pid_; }
  void end() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  int pid_ = -1;
  int write_end_ = -1;
};

}  // namespace tally_agent::testing
