// One background worker at a time for the on-demand syncs (vouchers, masters, company profile):
// whether a worker is alive and the start of a new one are decided in one step under one lock,
// so concurrent triggers never start two. Each owner keeps one OnDemandWorker; every call is
// thread-safe. Workers run detached (a stalled one must never block a trigger or a stop), so a
// job holds shared ownership of everything it uses.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tally_agent {

class OnDemandWorker {
 public:
  explicit OnDemandWorker(std::string thread_name);
  OnDemandWorker(const OnDemandWorker&) = delete;
  OnDemandWorker& operator=(const OnDemandWorker&) = delete;

  // In one locked step: when a worker is alive, calls `when_alive` and starts nothing;
  // otherwise, when `may_start` answers true, starts `job` on a new thread named as this
  // worker. Both checks run under the lock, so their throttle reads and the start are atomic.
  // Answers whether a worker was started. A job that throws is logged, never propagated.
  bool trigger(const std::function<void()>& when_alive, const std::function<bool()>& may_start,
               std::function<void()> job);

  bool alive() const;
  // Waits until no worker is alive or `timeout_s` seconds passed; answers whether none is.
  bool wait_idle(double timeout_s) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    bool alive = false;
  };

  std::string thread_name_;
  std::mutex trigger_mu_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tally_agent
