// The places where the command bridge's policies plug in: in-flight admission and
// poison quarantine on the claim path, periodic duties of the loop, the stop-time flush, and
// further blocks of the agent heartbeat. Each is optional; an absent one is off. Objects are
// shared with the bridge for its life and must be thread-safe.
#pragma once

#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/bridge/master_write_ports.hpp"
#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

// What the in-flight admission reports to the heartbeat and the health snapshot.
struct AdmissionSnapshot {
  bool enabled = false;
  int inflight = 0;
  int local_inflight = 0;
  int max_inflight = 0;
  int max_local_inflight = 0;
  long long total_admitted = 0;
  long long total_rejected = 0;
  bool at_capacity = false;  // in-flight count at or above the global cap
  nlohmann::ordered_json to_json() const;
};

// In-flight caps on the claim path: no claim without global capacity; a local command takes
// a local slot at the claim; a Tally-lane command a global slot just before it runs.
class InflightAdmission {
 public:
  virtual ~InflightAdmission() = default;
  virtual bool enabled() const = 0;
  virtual bool has_capacity() const = 0;
  virtual int inflight() const = 0;
  virtual int max_inflight() const = 0;
  virtual bool try_admit(bool local) = 0;
  virtual void release(bool local) = 0;
  // A policy without counters of its own reports what the calls above tell.
  virtual AdmissionSnapshot snapshot(bool enabled) const {
    AdmissionSnapshot s;
    s.enabled = enabled;
    s.inflight = inflight();
    s.max_inflight = max_inflight();
    s.at_capacity = s.inflight >= s.max_inflight;
    return s;
  }
};

// What the poison quarantine reports to the heartbeat and the health snapshot.
struct QuarantineSnapshot {
  bool enabled = false;
  std::size_t tracked_keys = 0;
  std::size_t quarantined_keys = 0;  // keys cooling at the snapshot's time
  long long total_quarantined = 0;
  nlohmann::ordered_json to_json() const;
};

// Refuses, for a cooldown, commands whose key keeps failing hard.
class PoisonQuarantinePolicy {
 public:
  virtual ~PoisonQuarantinePolicy() = default;
  virtual bool enabled() const = 0;
  virtual std::string key(std::string_view command_type, const nlohmann::ordered_json& payload) const = 0;
  virtual bool is_quarantined(const std::string& key, double monotonic_now) = 0;
  virtual void record_success(const std::string& key) = 0;
  // Counts the result when it is a hard failure; true when that started a cooldown.
  virtual bool record_result(const std::string& key, const CommandResult& result, double monotonic_now) = 0;
  virtual QuarantineSnapshot snapshot(bool enabled, std::optional<double> monotonic_now) const {
    QuarantineSnapshot s;
    s.enabled = enabled;
    (void)monotonic_now;
    return s;
  }
};

// A duty of the loop: run when enabled and `interval_s` have passed (every duty runs in the
// first pass); a failure is logged at debug level with "<skip_tag> | <error>".
struct BridgeDuty {
  std::string name;
  double interval_s = 60;
  std::function<bool()> enabled;
  std::function<void()> run;
  std::string skip_tag;
  bool maintenance = false;  // runs inside the circuit's maintenance mark
};

struct BridgeExtensions {
  // Absent: the bridge builds its own from the environment (AdmissionController,
  // PoisonQuarantine).
  std::shared_ptr<InflightAdmission> admission;
  std::shared_ptr<PoisonQuarantinePolicy> poison;
  // Once at loop start, after the registration heartbeat; a failure is logged as the warning
  // "<skip_tag> | <error>".
  std::vector<BridgeDuty> startup_duties;
  // Every pass, in this order.
  std::vector<BridgeDuty> duties;
  // The completed-command outbox flush at stop: answers whether it ran; absent = off.
  std::function<bool()> stop_flush;
  // The master read-back and the direct master executors the master write commands use.
  MasterWritePorts master_writes;
  // After a command's result upload ended: its type, its id, the result and whether the cloud
  // took it. Runs on the thread that reported (a command worker or the loop); must not throw
  // and must not wait for the bridge. An action that must not happen before the cloud knows
  // its answer (a restart) waits for this call.
  std::function<void(const std::string& command_type, const std::string& command_id, const CommandResult& result,
                     bool delivered)>
      after_report;
  // Adds blocks to the agent heartbeat body.
  std::function<void(nlohmann::ordered_json& body)> heartbeat_blocks;
};

}  // namespace tally_agent
