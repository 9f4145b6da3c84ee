// The one owner of every tray window (`DialogThread`): windows are shown one at a time, in the
// order asked, from the background thread `tray-dialogs`, because a window toolkit may be used
// from one thread only; callers block on their answer or go on at once. Without a usable
// toolkit every text is logged and every question answers no. `LazyDialogs` builds the owner
// on the first window, so a tray that never shows one never touches the toolkit. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tally_agent::tray {

// info and warn answer true; ask (default No) and ask_yes (default Yes) answer the choice.
enum class DialogKind { info, warn, ask, ask_yes };
std::string_view dialog_kind_name(DialogKind kind);

// A window toolkit. `open` makes the hidden root window (false with `error` set when this PC
// cannot show windows); `show` shows one box and answers the choice, or nothing with `error`
// set when the box failed. Called only from the owning thread.
class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  virtual bool open(std::string* error) = 0;
  virtual std::optional<bool> show(DialogKind kind, const std::string& title, const std::string& text,
                                   std::string* error) = 0;
};

using DialogBackendFactory = std::function<std::unique_ptr<DialogBackend>()>;

class DialogThread {
 public:
  // `factory` empty or answering nullptr: no windows on this PC.
  explicit DialogThread(DialogBackendFactory factory);
  ~DialogThread();
  DialogThread(const DialogThread&) = delete;
  DialogThread& operator=(const DialogThread&) = delete;

  // Queues the window; with `wait` blocks until it is answered, else answers true at once.
  bool show(const std::string& title, const std::string& text, DialogKind kind = DialogKind::info, bool wait = true);

 private:
  struct Request {
    DialogKind kind;
    std::string title;
    std::string text;
    std::shared_ptr<std::promise<bool>> reply;
  };
  void run();
  void ensure_thread_locked();

  DialogBackendFactory factory_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  bool stopping_ = false;
  bool running_ = false;
  std::thread thread_;
};

class LazyDialogs {
 public:
  explicit LazyDialogs(DialogBackendFactory factory) : factory_(std::move(factory)) {}
  bool show(const std::string& title, const std::string& text, DialogKind kind = DialogKind::info, bool wait = true);

 private:
  DialogBackendFactory factory_;
  std::mutex mu_;
  std::unique_ptr<DialogThread> owner_;
};

}  // namespace tally_agent::tray
