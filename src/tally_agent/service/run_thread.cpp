/*
 * Runs one body at a time on a named thread and records its end in a shared End object. start and
 * the destructor both join the thread that came before. alive and wait_ended look at the End mark
 * and leave the std::thread handle alone.
 */
#include "tally_agent/service/run_thread.hpp"

#include <chrono>

#include "tally_agent/common/thread_name.hpp"

namespace tally_agent {

RunThread::~RunThread() { join(); }

void RunThread::start(const std::string& name, std::function<void()> body) {
  join();
  auto end = std::make_shared<End>();
  // The thread holds its own share of End, so the mark stays valid whatever happens to end_.
  std::thread thread = start_named_thread(name, [end, body = std::move(body)] {
    struct MarkEnd {
      End& end;
      ~MarkEnd() {
        std::lock_guard lock(end.mu);
        end.ended = true;
        end.cv.notify_all();
      }
    } mark{*end};
    body();
  });
  std::lock_guard lock(mu_);
  end_ = std::move(end);
  thread_ = std::move(thread);
}

std::shared_ptr<RunThread::End> RunThread::ended() const {
  std::lock_guard lock(mu_);
  return end_;
}

bool RunThread::alive() const {
  const auto end = ended();
  if (!end) return false;
  std::lock_guard lock(end->mu);
  return !end->ended;
}

bool RunThread::wait_ended(double seconds) const {
  // The wait holds the End mutex but not mu_, so start and join are not blocked by it.
  const auto end = ended();
  if (!end) return true;
  std::unique_lock lock(end->mu);
  return end->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return end->ended; });
}

void RunThread::join() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    // A thread cannot join itself, so a call from the body returns at once. Otherwise the handle
    // is moved out under the lock and joined outside it, which keeps alive and wait_ended usable
    // during a long join.
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    thread = std::move(thread_);
  }
  thread.join();
}

}  // namespace tally_agent
