// The connector's health model: folds live signals (journal, circuit, lane, admission,
// quarantine, cloud failures) into one status and the reason codes behind it, in a fixed
// order, for the agent heartbeat and the diagnostic bundle. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tally_agent {

// OFFLINE belongs to the vocabulary the cloud shares; the connector never reports it itself.
enum class ConnectorHealth { HEALTHY, DEGRADED, BLOCKED, OFFLINE };
std::string_view connector_health_name(ConnectorHealth health);

struct HealthThresholds {
  double lane_critical_s = 300.0;
  double lane_warning_s = 90.0;
  long long unresolved_warning = 20;
  int cloud_failures = 3;
};

struct HealthInputs {
  std::optional<std::string> circuit_state;
  std::optional<double> lane_held_seconds;  // absent counts as 0
  bool admission_at_capacity = false;
  long long journal_unresolved = 0;
  long long journal_unacknowledged = 0;
  long long quarantined_keys = 0;
  bool journal_available = true;
  bool wrong_company_lock = false;
  bool single_instance_conflict = false;
  int cloud_consecutive_failures = 0;
  HealthThresholds thresholds{};
};

struct HealthVerdict {
  ConnectorHealth status = ConnectorHealth::HEALTHY;
  std::vector<std::string> reason_codes;  // in the order they are tested
};

// Every condition is tested in order and each that holds adds its code; BLOCKED when any
// blocking code was added, else DEGRADED when any code was, else HEALTHY.
HealthVerdict derive_connector_health(const HealthInputs& inputs);

}  // namespace tally_agent
