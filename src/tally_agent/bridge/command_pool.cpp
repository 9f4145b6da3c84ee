#include "tally_agent/bridge/command_pool.hpp"

#include "tally_agent/common/thread_name.hpp"

namespace tally_agent {

CommandPool::CommandPool(std::string name_prefix, int max_workers)
    : prefix_(std::move(name_prefix)), max_workers_(max_workers < 1 ? 1 : max_workers), state_(std::make_shared<State>()) {}

CommandPool::~CommandPool() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->queue.clear();
    workers.swap(workers_);
  }
  state_->cv.notify_all();
  for (auto& w : workers) {
    bool busy = false;
    {
      std::lock_guard lock(state_->mu);
      busy = *w.busy;
    }
    // A worker still in a task (or this very thread, when the last owner of the pool was a
    // task) finishes alone; the state it touches is shared with it.
    if (busy || w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
}

bool CommandPool::submit(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(task));
  if (state_->idle < static_cast<int>(state_->queue.size()) && static_cast<int>(workers_.size()) < max_workers_) {
    auto busy = std::make_shared<bool>(false);
    const std::string name = prefix_ + "_" + std::to_string(workers_.size());
    auto state = state_;
    workers_.push_back(Worker{start_named_thread(name, [state, busy] { work(state, busy); }), busy});
  }
  state_->cv.notify_one();
  return true;
}

void CommandPool::work(const std::shared_ptr<State>& state, const std::shared_ptr<bool>& busy) {
  std::unique_lock lock(state->mu);
  while (true) {
    ++state->idle;
    state->cv.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    --state->idle;
    if (state->stopping) return;
    std::function<void()> task = std::move(state->queue.front());
    state->queue.pop_front();
    *busy = true;
    ++state->busy;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task delivers its own errors through its pending result.
    }
    // The task, and whatever it holds, goes before the worker waits for the next one.
    task = nullptr;
    lock.lock();
    *busy = false;
    --state->busy;
  }
}

int CommandPool::worker_count() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(workers_.size());
}

int CommandPool::busy_count() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

}  // namespace tally_agent
