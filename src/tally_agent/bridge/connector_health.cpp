/*
 * Turns a snapshot of signals into a status with its reason codes. Each condition is evaluated
 * into a fixed table first, then one pass collects the codes that hold, so the table's order is
 * the order callers see. Nothing is kept between calls.
 */
#include "tally_agent/bridge/connector_health.hpp"

namespace tally_agent {

std::string_view connector_health_name(ConnectorHealth health) {
  switch (health) {
    case ConnectorHealth::HEALTHY:
      return "HEALTHY";
    case ConnectorHealth::DEGRADED:
      return "DEGRADED";
    case ConnectorHealth::BLOCKED:
      return "BLOCKED";
    case ConnectorHealth::OFFLINE:
      return "OFFLINE";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "HEALTHY";
}

HealthVerdict derive_connector_health(const HealthInputs& in) {
  const HealthThresholds& t = in.thresholds;
  // An absent circuit state becomes empty text below, which matches neither OPEN nor HALF_OPEN.
  const double held = in.lane_held_seconds.value_or(0);
  const std::string circuit = in.circuit_state.value_or("");
  struct Reason {
    const char* code;
    bool blocking;
    bool holds;
  };
  // The two lane rows exclude each other: with the defaults, 300 s held gives TALLY_LANE_HELD_LONG
  // and 301 s gives only TALLY_LANE_HELD_CRITICAL. Unresolved rows must exceed their limit (21,
  // not 20), while cloud failures need only reach theirs (3).
  const Reason reasons[] = {
      {"JOURNAL_DB_UNAVAILABLE", true, !in.journal_available},
      {"SINGLE_INSTANCE_CONFLICT", true, in.single_instance_conflict},
      {"TALLY_CIRCUIT_OPEN", true, circuit == "OPEN"},
      {"WRONG_COMPANY_LOCK", true, in.wrong_company_lock},
      {"TALLY_LANE_HELD_CRITICAL", true, held > t.lane_critical_s},
      {"TALLY_CIRCUIT_HALF_OPEN", false, circuit == "HALF_OPEN"},
      {"QUEUE_AT_CAPACITY", false, in.admission_at_capacity},
      {"TALLY_LANE_HELD_LONG", false, held > t.lane_warning_s && held <= t.lane_critical_s},
      {"UNRESOLVED_ELEVATED", false, in.journal_unresolved > t.unresolved_warning},
      {"OUTBOX_PENDING", false, in.journal_unacknowledged >= 1},
      {"POISON_QUARANTINED", false, in.quarantined_keys >= 1},
      {"CLOUD_DEGRADED", false, in.cloud_consecutive_failures >= t.cloud_failures},
  };
  HealthVerdict verdict;
  bool blocked = false;
  for (const Reason& r : reasons) {
    if (!r.holds) continue;
    verdict.reason_codes.emplace_back(r.code);
    blocked = blocked || r.blocking;
  }
  if (blocked) {
    verdict.status = ConnectorHealth::BLOCKED;
  } else if (!verdict.reason_codes.empty()) {
    verdict.status = ConnectorHealth::DEGRADED;
  }
  return verdict;
}

}  // namespace tally_agent
