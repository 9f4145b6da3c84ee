/*
 * Runs the tray's windows one after another on a single background thread. show queues a request
 * and starts the thread on first use; run takes the requests in order, passes them to the backend
 * and fulfils each promise, which wakes a waiting caller. One mutex guards the queue and the two
 * state flags, but is not held while a window is open.
 */
#include "tally_agent/tray/dialogs.hpp"

#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/tray/tray_settings.hpp"

namespace tally_agent::tray {

std::string_view dialog_kind_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::info: return "info";
    case DialogKind::warn: return "warn";
    case DialogKind::ask: return "ask";
    case DialogKind::ask_yes: return "ask_yes";
  }
  return "info";
}

namespace {

// Keeps a window's text on one log line. In "a\r\nb" the '\r' is skipped and the '\n' becomes the
// mark, giving "a | b" with one mark, not two.
std::string one_line(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' || text[i] == '\r') {
      out += " | ";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

DialogThread::DialogThread(DialogBackendFactory factory) : factory_(std::move(factory)) {}

DialogThread::~DialogThread() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The wait can be long: run leaves only once the queue is empty, so windows already queued are
  // handled first.
  if (thread_.joinable()) thread_.join();
}

// Needs mu_ held. Clearing running_ under mu_ is the last thing run does, so the join here cannot
// wait for a thread that still wants the lock.
void DialogThread::ensure_thread_locked() {
  if (running_) return;
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = start_named_thread("tray-dialogs", [this] { run(); });
}

// Without wait, true means only that the window was queued. With wait it must not be called from
// the dialog thread itself, which would block on its own queue.
bool DialogThread::show(const std::string& title, const std::string& text, DialogKind kind, bool wait) {
  auto reply = std::make_shared<std::promise<bool>>();
  auto answer = reply->get_future();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    try {
      ensure_thread_locked();
    } catch (const std::exception& e) {
      // ensure_thread_locked sets the flag before starting the thread; resetting it lets the next
      // call try again.
      running_ = false;
      tray_logger().warning("TRAY: cannot show windows on this PC: %s", e.what());
      return false;
    }
    queue_.push_back(Request{kind, title, text, reply});
  }
  cv_.notify_all();
  if (!wait) return true;
  return answer.get();
}

void DialogThread::run() {
  std::unique_ptr<DialogBackend> backend;
  try {
    // Made here and not in the constructor, so the toolkit is used from this thread only.
    if (factory_) backend = factory_();
    std::string error = "no window toolkit on this PC";
    if (!backend || !backend->open(&error)) {
      tray_logger().warning("TRAY: cannot show windows on this PC: %s", error);
      backend.reset();
    }
  } catch (const std::exception& e) {
    tray_logger().warning("TRAY: cannot show windows on this PC: %s", e.what());
    // The loop goes on without a backend, so requests are still logged and answered false.
    backend.reset();
  }
  for (;;) {
    Request request;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    bool answer = false;
    try {
      if (backend) {
        std::string error;
        if (const auto choice = backend->show(request.kind, request.title, request.text, &error)) {
          answer = *choice;
        } else {
          tray_logger().warning("TRAY: window %r failed: %s", request.title, error);
        }
      } else {
        tray_logger().info("TRAY: (no window) %s: %s", request.title, one_line(request.text));
      }
    } catch (const std::exception& e) {
      tray_logger().warning("TRAY: window %r failed: %s", request.title, e.what());
      answer = false;
    }
    tray_logger().info("TRAY: window %r (%s) answered %s", request.title, dialog_kind_name(request.kind), answer);
    request.reply->set_value(answer);
  }
  // Windows still queued when the owner ends are answered no.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& request : queue_) request.reply->set_value(false);
  queue_.clear();
  running_ = false;
}

bool LazyDialogs::show(const std::string& title, const std::string& text, DialogKind kind, bool wait) {
  DialogThread* owner = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!owner_) owner_ = std::make_unique<DialogThread>(factory_);
    owner = owner_.get();
  }
  // Called outside the lock, so a caller waiting for an answer does not keep others from queuing.
  // The pointer stays valid because owner_ is set once and not replaced.
  return owner->show(title, text, kind, wait);
}

}  // namespace tally_agent::tray
