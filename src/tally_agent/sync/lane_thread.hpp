// One long-lived background thread of a cloud lane: started under its logical name, asked
// whether it is alive, joined with a time limit, and always joined when its owner goes (so no
// lane thread outlives the objects it uses). One per lane; every call is thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tally_agent {

class LaneThread {
 public:
  explicit LaneThread(std::string name) : name_(std::move(name)) {}
  // Blocks until the thread has ended; its owner stops it first.
  ~LaneThread();
  LaneThread(const LaneThread&) = delete;
  LaneThread& operator=(const LaneThread&) = delete;

  // Runs `body` on a new thread with this name; false (nothing started) while one is alive.
  // A failure escaping the body is logged as "<name>_ERROR" and ends the thread.
  bool start(std::function<void()> body);
  bool alive() const;
  // Waits up to `timeout_s` for the thread to end; answers whether it has.
  bool join(double timeout_s);

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  bool alive_ = false;
  std::thread thread_;
};

}  // namespace tally_agent
