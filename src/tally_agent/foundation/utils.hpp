// Process-wide utilities: the per-role log file rule and console log set-up, the shutdown
// flag raised by SIGINT/SIGTERM or request_shutdown, and GSTIN masking for log lines.
// The flag and the log set-up are process-wide singletons; every call is thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tally_agent/common/log.hpp"

namespace tally_agent::utils {

inline constexpr std::string_view kMainLoggerName = "VedivUvaveviza";
inline constexpr std::uintmax_t kLogRotateBytes = 5'242'880;
inline constexpr int kLogBackups = 15;

// "supervisor" or "run" when the first argument, lower-cased, is one of them; else "tray"
// (also with no argument at all).
std::string process_role(std::optional<std::string_view> first_arg);

// This role's log file inside `log_dir`: connector.log (tray), connector-run.log,
// connector-supervisor.log.
std::filesystem::path role_log_file(const std::filesystem::path& log_dir,
                                    std::optional<std::string_view> first_arg);

// Points the root logger at this role's file (5 MiB x 15 backups) and standard output, both
// at INFO in the line form of every role ("YYYY-MM-DD HH:MM:SS,mmm LEVEL message"), and
// installs the SIGINT/SIGTERM handler. Answers the main logger, or nullptr when a handler already writes this file (a
// repeated call changes nothing else).
log::Logger* setup_logging(const std::filesystem::path& log_dir,
                           std::optional<std::string_view> first_arg);

// A one-way event: once set it stays set. `wait_for` answers true as soon as it is set.
class ShutdownFlag {
 public:
  void set();
  bool is_set() const { return set_.load(); }
  bool wait_for(double seconds);
  // The same, also ending once `give_up` answers true; whoever makes it true calls notify().
  bool wait_for(double seconds, const std::function<bool()>& give_up);
  // Only an atomic store: safe inside a signal handler. Waiters notice at the next notify().
  void set_from_signal() { set_.store(true); }
  void notify();

 private:
  std::atomic<bool> set_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// The process's shutdown flag.
ShutdownFlag& shutdown_flag();

// Installs the SIGINT/SIGTERM handler (idempotent). The handler only raises the flag and
// wakes a watcher thread, which logs "Shutdown signal received (signal N)" on the main
// logger. Answers false when the handler could not be installed.
bool install_shutdown_signal_handlers();
// The installed handler: async-signal-safe (an atomic store and a one-byte pipe write).
void handle_shutdown_signal(int signo);

bool is_shutting_down();
void request_shutdown();
// Blocks until the flag is set or `seconds` pass; true when set.
bool wait_for_shutdown(double seconds);

// The only form of a GSTIN in a log line: trimmed, first two characters kept, every further
// character replaced by '*'. Empty stays empty; absent stays absent.
std::string mask_gstin(std::string_view gstin);
std::string mask_gstin(const std::string& gstin);
std::string mask_gstin(const char* gstin);
std::optional<std::string> mask_gstin(const std::optional<std::string>& gstin);

}  // namespace tally_agent::utils
