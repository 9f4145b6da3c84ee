/*
 * Runs one body at a time on a named thread and tracks its end through a flag and a condition
 * variable, both under one mutex. A thread's handle is moved out under that mutex but joined
 * outside it, since the ending thread needs the mutex to report its end.
 */
#include "tally_agent/sync/lane_thread.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"

namespace tally_agent {

LaneThread::~LaneThread() {
  std::thread last;
  {
    std::lock_guard lock(mu_);
    last = std::move(thread_);
  }
  if (last.joinable()) last.join();
}

bool LaneThread::start(std::function<void()> body) {
  std::thread finished;
  std::unique_lock lock(mu_);
  if (alive_) return false;
  finished = std::move(thread_);
  // Set before the lock is released, so a second start() during the join below returns false.
  alive_ = true;
  lock.unlock();
  if (finished.joinable()) finished.join();
  lock.lock();
  thread_ = start_named_thread(name_, [this, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      std::string tag = name_;
      for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      log::get_logger("VedivUvaveviza").error("%s_ERROR: %s", tag, exception_text(std::current_exception()));
    }
    // The last step, after success or failure alike; it lets join() and a new start() proceed.
    std::lock_guard done(mu_);
    alive_ = false;
    ended_.notify_all();
  });
  return true;
}

bool LaneThread::alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

bool LaneThread::join(double timeout_s) {
  // A negative limit counts as zero. Once the flag is down, the real join waits only for the
  // thread's last few instructions.
  std::unique_lock lock(mu_);
  if (!ended_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout_s)), [&] { return !alive_; })) {
    return false;
  }
  std::thread ended = std::move(thread_);
  lock.unlock();
  if (ended.joinable()) ended.join();
  return true;
}

}  // namespace tally_agent
