// A small pool of named worker threads for commands, whose results the caller may stop waiting
// for at a deadline: a task the caller gave up on keeps its worker until it returns, and
// whatever it still uses must be held by the task itself (shared ownership). The pool is owned
// by the command bridge; submit and the pending results are thread-safe. Never std::async,
// whose futures block in their destructor.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tally_agent {

// The result a task will deliver; the submitter and the worker share it.
template <typename T>
class PendingResult {
 public:
  void set_value(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
      done_ = true;
    }
    cv_.notify_all();
  }
  void set_error(std::exception_ptr error) {
    {
      std::lock_guard lock(mu_);
      error_ = std::move(error);
      done_ = true;
    }
    cv_.notify_all();
  }
  // True when the task finished within `seconds` (real time). A wait longer than a year is
  // cut to one: the steady clock cannot hold a deadline billions of seconds away, and a wait
  // whose deadline overflowed would end at once.
  bool wait_for(double seconds) {
    static constexpr double kLongestWaitS = 365.0 * 86400;
    const double wait = seconds > 0 ? std::min(seconds, kLongestWaitS) : 0;  // NaN waits 0
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(wait), [this] { return done_; });
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }
  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  // The value, or the task's error rethrown. Only after the task finished.
  T get() const {
    std::lock_guard lock(mu_);
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
};

class CommandPool {
 public:
  // Workers are started on demand up to `max_workers`, named "<prefix>_<n>".
  CommandPool(std::string name_prefix, int max_workers);
  // Idle workers are joined; a worker still inside a task is left to finish it on its own.
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  // Queues the task; false once the pool is shutting down.
  bool submit(std::function<void()> task);

  // Runs `fn` on the pool; its value or error arrives in the pending result. Nothing when the
  // pool no longer takes work.
  template <typename T, typename Fn>
  std::shared_ptr<PendingResult<T>> run(Fn fn) {
    auto pending = std::make_shared<PendingResult<T>>();
    const bool queued = submit([pending, fn = std::move(fn)]() mutable {
      try {
        pending->set_value(fn());
      } catch (...) {
        pending->set_error(std::current_exception());
      }
    });
    if (!queued) return nullptr;
    return pending;
  }

  int max_workers() const { return max_workers_; }
  // Workers started so far, and of those the ones inside a task now.
  int worker_count() const;
  int busy_count() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> busy;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    int idle = 0;
    int busy = 0;
  };
  static void work(const std::shared_ptr<State>& state, const std::shared_ptr<bool>& busy);

  const std::string prefix_;
  const int max_workers_;
  std::shared_ptr<State> state_;
  std::vector<Worker> workers_;  // under state_->mu
};

}  // namespace tally_agent
