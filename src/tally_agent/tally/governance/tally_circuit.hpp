// Adaptive Tally circuit: a CLOSED/OPEN/HALF_OPEN health gate fed only by evidence about
// Tally's health, with single-flight recovery probes and an open time that doubles per open.
// Pure decision unit (no I/O, clock injected); one per process owned by TallyRuntime; every
// call is thread-safe. The probe and maintenance contexts are per-thread scopes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

namespace circuit_state {
inline constexpr std::string_view CLOSED = "CLOSED";
inline constexpr std::string_view OPEN = "OPEN";
inline constexpr std::string_view HALF_OPEN = "HALF_OPEN";
}  // namespace circuit_state

// The health failure codes that count toward opening.
const std::set<std::string, std::less<>>& CIRCUIT_FAILURE_CODES();
bool counts_toward_circuit(std::optional<std::string_view> code);

// A failure seen at the transport: its kind name (the exception type, e.g. "TallyWireTimeout",
// "TallyWireConnectionError") and its message.
struct TallyFailure {
  std::string kind;
  std::string message;
};

// Failure code of a real transport outcome (empty answer, HTTP status, failure).
std::string classify_tally_failure(const std::optional<TallyFailure>& failure,
                                   std::optional<int> http_status = std::nullopt, bool empty = false);

// TALLY_ADAPTIVE_CIRCUIT_ENABLED when set, else the settings field, else off.
bool tally_adaptive_circuit_enabled(std::optional<bool> config_field = std::nullopt);

struct CircuitParams {
  int failure_threshold = 5;
  double base_open_seconds = 30.0;
  double max_open_seconds = 900.0;
  int recovery_successes = 2;
  double probe_interval_seconds = 5.0;
};

struct CircuitSnapshot {
  std::string state;
  int consecutive_failures = 0;
  int consecutive_successes = 0;
  int open_count = 0;
  std::optional<double> opened_at;
  std::optional<double> retry_at;
  std::optional<double> retry_in_seconds;
  std::optional<std::string> last_failure_code;
  std::optional<double> last_failure_at;
  std::optional<double> last_success_at;
  bool probe_in_flight = false;
  std::optional<double> next_probe_at;
  bool manual_open = false;
};

// For callers that prefer to raise on a refusal.
class TallyCircuitOpen : public std::runtime_error {
 public:
  TallyCircuitOpen(std::string state, std::optional<double> retry_at);
  const std::string& state() const { return state_; }
  const std::optional<double>& retry_at() const { return retry_at_; }

 private:
  std::string state_;
  std::optional<double> retry_at_;
};

class TallyCircuitBreaker {
 public:
  explicit TallyCircuitBreaker(CircuitParams params = {},
                               std::shared_ptr<MonotonicClock> now_fn = system_monotonic_clock());
  // Parameters from the TALLY_CIRCUIT_* tuning variables.
  static CircuitParams params_from_env();

  bool allow_request(bool is_probe = false);
  void record_success(bool was_probe = false);
  void record_failure(std::string_view failure_code, std::optional<bool> counts_toward_open = std::nullopt,
                      bool was_probe = false);
  void note_transport_reachable();
  void force_open(std::string_view failure_code = "ADMIN_OPEN_CIRCUIT");
  void reset();
  CircuitSnapshot snapshot() const;
  std::string state() const;

  const CircuitParams& params() const { return params_; }

 private:
  enum class State { kClosed, kOpen, kHalfOpen };
  static std::string state_name(State state);
  double open_delay_unlocked() const;
  void open_unlocked(double now);

  CircuitParams params_;
  std::shared_ptr<MonotonicClock> clock_;
  mutable std::mutex mu_;
  State state_ = State::kClosed;
  int consecutive_failures_ = 0;
  int consecutive_successes_ = 0;
  int open_count_ = 0;
  std::optional<double> opened_at_;
  std::optional<double> retry_at_;
  std::optional<std::string> last_failure_code_;
  std::optional<double> last_failure_at_;
  std::optional<double> last_success_at_;
  bool probe_in_flight_ = false;
  std::optional<double> next_probe_at_;
  bool manual_open_ = false;
};

// Marks the calling thread's Tally calls as a recovery probe for the scope's life; the value
// the thread had before is restored on exit, so nested scopes keep the outer one's flag.
class ProbeContext {
 public:
  ProbeContext();
  ~ProbeContext();
  ProbeContext(const ProbeContext&) = delete;
  ProbeContext& operator=(const ProbeContext&) = delete;

 private:
  bool previous_;
};
bool in_probe();

// Marks the calling thread's Tally calls as a maintenance pass (journal reconciliation).
class MaintenanceContext {
 public:
  MaintenanceContext();
  ~MaintenanceContext();
  MaintenanceContext(const MaintenanceContext&) = delete;
  MaintenanceContext& operator=(const MaintenanceContext&) = delete;

 private:
  bool previous_;
};
bool in_maintenance();

}  // namespace tally_agent
