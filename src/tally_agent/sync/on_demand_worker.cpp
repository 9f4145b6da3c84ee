/*
 * Runs at most one detached job at a time for its owner. One mutex serialises triggers, while a
 * second one, in shared state, guards the alive flag that the finishing thread clears.
 */
#include "tally_agent/sync/on_demand_worker.hpp"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"

namespace tally_agent {

OnDemandWorker::OnDemandWorker(std::string thread_name) : thread_name_(std::move(thread_name)) {}

bool OnDemandWorker::trigger(const std::function<void()>& when_alive, const std::function<bool()>& may_start,
                             std::function<void()> job) {
  std::lock_guard<std::mutex> trigger_lock(trigger_mu_);
  if (alive()) {
    if (when_alive) when_alive();
    return false;
  }
  // Runs with trigger_mu_ held, so a callback may call alive() but would deadlock by calling
  // trigger().
  if (may_start && !may_start()) return false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Set before the thread starts, so alive() and wait_idle() cannot miss a job that has not
    // begun.
    state_->alive = true;
  }
  std::thread worker = start_named_thread(thread_name_, [state = state_, name = thread_name_, job = std::move(job)] {
    try {
      job();
    } catch (...) {
      log::get_logger("VedivUvaveviza")
          .error("ON_DEMAND_WORKER_ERROR | thread=%s error=%s", name, exception_text(std::current_exception()));
    }
    // The captured shared_ptr keeps this mutex valid after the owner is destroyed.
    std::lock_guard<std::mutex> lock(state->mu);
    state->alive = false;
    state->idle.notify_all();
  });
  worker.detach();
  return true;
}

bool OnDemandWorker::alive() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->alive;
}

bool OnDemandWorker::wait_idle(double timeout_s) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->idle.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return !state_->alive; });
}

}  // namespace tally_agent
