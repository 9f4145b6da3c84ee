/*
 * Picks the log file for a process role, points the root logger at that file and standard output,
 * and turns SIGINT, SIGTERM or a direct request into one flag that threads can wait on. A signal
 * is dealt with in two steps: the handler stores the flag and writes the signal number into a
 * pipe, then a detached thread reads the byte, logs it and wakes the waiters. The pipe therefore
 * has to exist before the handler is installed. The GSTIN masking at the end is independent of the
 * rest.
 */
#include "tally_agent/foundation/utils.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "tally_agent/common/text.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/event_log.hpp"

namespace tally_agent::utils {
namespace {

// Self-pipe between the signal handler and the watcher thread: the handler may only do
// async-signal-safe work, so the logging happens on the watcher.
int g_pipe_read = -1;
// Stays -1 until the pipe exists; the handler tests it and then raises the flag without writing.
int g_pipe_write = -1;

void watch_signals() {
  set_thread_name("signal-watch");
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(g_pipe_read, &b, 1);
    // A read cut short by a signal is retried; end of file or another error ends the thread.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    try {
      log::get_logger(kMainLoggerName).info("Shutdown signal received (signal %s)", static_cast<int>(b));
    } catch (...) {
      // The flag is already raised; a failed log line must not stop the watcher.
    }
    // Outside the try block, so waiters wake even when the log line threw. The handler stored the
    // flag without notifying, and a sleeping waiter does not see that store by itself.
    shutdown_flag().notify();
  }
}

}  // namespace

void handle_shutdown_signal(int signo) {
  // The interrupted code may be about to read errno, which the write below can change.
  const int saved_errno = errno;
  shutdown_flag().set_from_signal();
  if (g_pipe_write >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    // The write end is non-blocking: with a full pipe the byte is dropped instead of stalling the
    // handler, and the bytes already queued still wake the watcher.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe_write, &b, 1);
  }
  errno = saved_errno;
}

std::string process_role(std::optional<std::string_view> first_arg) {
  if (!first_arg) return "tray";
  const std::string role = ascii_lower(*first_arg);
  if (role == "supervisor" || role == "run") return role;
  return "tray";
}

std::filesystem::path role_log_file(const std::filesystem::path& log_dir,
                                    std::optional<std::string_view> first_arg) {
  const std::string role = process_role(first_arg);
  if (role == "run") return log_dir / std::string(RUN_LOG_FILE);
  if (role == "supervisor") return log_dir / std::string(SUPERVISOR_LOG_FILE);
  return log_dir / std::string(LOG_FILE);
}

log::Logger* setup_logging(const std::filesystem::path& log_dir,
                           std::optional<std::string_view> first_arg) {
  const std::filesystem::path path = role_log_file(log_dir, first_arg);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  log::set_root_level(log::Level::Info);
  for (const auto& h : log::handlers()) {
    // Paths are compared as text, so another spelling of the same file does not match. This return
    // comes before the handlers are cleared and also skips the signal set-up.
    if (h->file_path().string() == path.string()) return nullptr;
  }
  // Only this role's file: a second process rotating another role's file would leave one
  // of the two writing into a file that has been moved aside.
  log::clear_handlers();
  auto file = log::make_rotating_file_handler(path, kLogRotateBytes, kLogBackups,
                                              std::string(log::kConnectorLineFormat));
  file->level = log::Level::Info;
  log::add_handler(file);
  auto out = log::make_stdout_handler(std::string(log::kConnectorLineFormat));
  out->level = log::Level::Info;
  log::add_handler(out);
  // Secrets the process already holds are redacted from both sinks from the first line on.
  event_log::install_log_redaction();
  log::Logger& main = log::get_logger(kMainLoggerName);
  main.info("LOG_INIT ok role=%s path=%s", path.filename().string(), path.string());
  // Comes last so that the watcher's log line finds both sinks in place.
  install_shutdown_signal_handlers();
  return &main;
}

void ShutdownFlag::set() {
  set_.store(true);
  notify();
}

// The store happens outside mu_, so taking and dropping the mutex first closes the gap between a
// waiter's check of the flag and its sleep; a notify landing in that gap would be lost.
void ShutdownFlag::notify() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

bool ShutdownFlag::wait_for(double seconds) {
  std::unique_lock lock(mu_);
  // Zero or a negative time does not wait and just reports the flag.
  if (seconds <= 0) return set_.load();
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_.load(); });
}

bool ShutdownFlag::wait_for(double seconds, const std::function<bool()>& give_up) {
  std::unique_lock lock(mu_);
  if (seconds > 0) {
    // give_up runs with mu_ held, so it must not call set() or notify(), which lock the same
    // mutex.
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return set_.load() || give_up(); });
  }
  // Reports the flag alone: a wait ended by give_up answers false unless shutdown was also
  // requested.
  return set_.load();
}

ShutdownFlag& shutdown_flag() {
  static ShutdownFlag* flag = new ShutdownFlag();  // a signal may arrive during teardown
  return *flag;
}

bool install_shutdown_signal_handlers() {
  static std::mutex mu;
  static bool installed = false;
  std::lock_guard lock(mu);
  if (installed) return true;
  shutdown_flag();  // constructed here, never first inside the handler
  // A call that follows a failed sigaction finds the pipe and watcher already there and reuses
  // them.
  if (g_pipe_read < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_pipe_read = fds[0];
    g_pipe_write = fds[1];
    std::thread(watch_signals).detach();
  }
  struct sigaction sa {};
  sa.sa_handler = handle_shutdown_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // When SIGINT fails, SIGTERM is not tried; installed stays false, so a later call tries both
  // again.
  const bool ok = ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
  installed = ok;
  return ok;
}

bool is_shutting_down() { return shutdown_flag().is_set(); }
void request_shutdown() { shutdown_flag().set(); }
bool wait_for_shutdown(double seconds) { return shutdown_flag().wait_for(seconds); }

std::string mask_gstin(std::string_view gstin) {
  if (gstin.empty()) return {};
  const std::string_view t = trim_view(gstin);
  // Count characters, not bytes, so a stray non-ASCII character masks as one '*'.
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    // UTF-8 continuation bytes have the form 10xxxxxx and belong to the character before them.
    const bool starts_char = (c & 0xc0) != 0x80;
    if (starts_char) ++chars;
    // "27ABCDE" gives "27*****". A two-byte character such as C3 A9 keeps both bytes within the
    // first two characters and becomes one '*' after them.
    if (chars <= 2) out.push_back(static_cast<char>(c));
    else if (starts_char) out.push_back('*');
  }
  return out;
}

std::string mask_gstin(const std::string& gstin) { return mask_gstin(std::string_view(gstin)); }
std::string mask_gstin(const char* gstin) { return gstin ? mask_gstin(std::string_view(gstin)) : std::string(); }

std::optional<std::string> mask_gstin(const std::optional<std::string>& gstin) {
  if (!gstin) return std::nullopt;
  return mask_gstin(std::string_view(*gstin));
}

}  // namespace tally_agent::utils
