// Command admission reservations: how much of each kind of cloud command is let in at once,
// so background work can never use up the room kept for foreground postings. `admit` is a
// pure rule; ReservationAdmissionController (owned by the command bridge) adds thread-safe
// in-flight counts, and each of its calls is atomic.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tally_agent {

namespace admission_class {
inline constexpr std::string_view FOREGROUND_WRITE = "FOREGROUND_WRITE";
inline constexpr std::string_view FOREGROUND_READ = "FOREGROUND_READ";
inline constexpr std::string_view RECONCILIATION = "RECONCILIATION";
inline constexpr std::string_view BATCH_ITEM = "BATCH_ITEM";
inline constexpr std::string_view BACKGROUND_SYNC = "BACKGROUND_SYNC";
inline constexpr std::string_view MAINTENANCE = "MAINTENANCE";
}  // namespace admission_class

enum class AdmissionDecision { ACCEPT, DEFER, REJECT };
std::string_view admission_decision_name(AdmissionDecision decision);

struct AdmissionResult {
  AdmissionDecision decision = AdmissionDecision::ACCEPT;
  std::string reason_code;
  std::optional<int> retry_after_seconds;  // absent for an acceptance
};

using ClassCounts = std::map<std::string, int, std::less<>>;

struct ReservationConfig {
  int global_capacity = 500;
  ClassCounts reserves = {{"FOREGROUND_WRITE", 50}, {"FOREGROUND_READ", 30}, {"RECONCILIATION", 50}};
  ClassCounts window_limits = {{"BACKGROUND_SYNC", 5}, {"MAINTENANCE", 10}};
  int batch_active_window = 25;

  int total_reserved() const;
  int unreserved_pool() const;
  // Defaults with TALLY_ADMISSION_GLOBAL_CAPACITY and TALLY_ADMISSION_BATCH_WINDOW applied.
  static ReservationConfig from_env();
};

// Admission class of a cloud command type; any unlisted type is FOREGROUND_READ.
std::string classify_command_priority(std::string_view command_type);

struct AdmitArgs {
  std::string_view circuit_state = "CLOSED";
  bool paused = false;
  int batch_inflight = 0;
};

// The rule, first match wins. No side effects.
AdmissionResult admit(std::string_view priority_class, const ClassCounts& usage, int total,
                      const ReservationConfig& config, AdmitArgs args = {});

struct AdmissionReservationSnapshot {
  bool enabled = false;
  int total = 0;
  ClassCounts by_class;
  long long total_admitted = 0;
  long long total_deferred = 0;
  long long total_rejected = 0;
};

class ReservationAdmissionController {
 public:
  explicit ReservationAdmissionController(std::optional<ReservationConfig> config = std::nullopt);
  ReservationAdmissionController(const ReservationAdmissionController&) = delete;
  ReservationAdmissionController& operator=(const ReservationAdmissionController&) = delete;

  // Applies the rule to the current counts; an ACCEPT is counted in flight and must be paired
  // with exactly one release of the same class and batch id.
  AdmissionResult try_admit(std::string_view priority_class, std::string_view circuit_state = "CLOSED",
                            bool paused = false, std::optional<std::string_view> batch_id = std::nullopt);
  void release(std::string_view priority_class, std::optional<std::string_view> batch_id = std::nullopt);
  AdmissionReservationSnapshot snapshot(bool enabled) const;
  const ReservationConfig& config() const { return config_; }

 private:
  const ReservationConfig config_;
  mutable std::mutex mu_;
  ClassCounts inflight_;
  std::map<std::string, int, std::less<>> batch_inflight_;
  long long total_admitted_ = 0;
  long long total_deferred_ = 0;
  long long total_rejected_ = 0;
};

// TALLY_ADMISSION_CONTROL_ENABLED when set, else the settings field
// (`tally_admission_control_enabled`), else off.
bool tally_admission_control_enabled(std::optional<bool> config_field = std::nullopt);

}  // namespace tally_agent
