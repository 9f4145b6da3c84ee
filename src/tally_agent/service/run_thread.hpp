// One thread of a connector run that the run's stop can wait for with a time limit and still
// join: the body marks its end, stop waits on that mark for a bounded time (to log a thread
// that overruns), and the owner joins before the run returns, so no thread of a finished run
// keeps running beside the next. Owned by the run that started it; every call is
// thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tally_agent {

class RunThread {
 public:
  RunThread() = default;
  ~RunThread();
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;

  // Starts `body` on a new thread named `name`; a thread started before must have ended and
  // is joined first. Throws std::system_error when the thread cannot be started.
  void start(const std::string& name, std::function<void()> body);
  // Started and its body has not returned yet.
  bool alive() const;
  // Waits until the body has returned or `seconds` passed; answers whether it has ended.
  bool wait_ended(double seconds) const;
  // Waits for the thread without a limit (the body must be on its way out).
  void join();

 private:
  struct End {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  std::shared_ptr<End> ended() const;

  mutable std::mutex mu_;  // guards the handles: a revived thread replaces them
  std::shared_ptr<End> end_;
  std::thread thread_;
};

}  // namespace tally_agent
