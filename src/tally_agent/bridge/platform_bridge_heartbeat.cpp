// The agent heartbeat: what this agent is, which commands it takes, and the live state of the
// command machinery. Each block is built on its own, so one failing snapshot leaves only that
// block out.
#include <cmath>
#include <stdexcept>

#include "platform/host.hpp"
#include "tally_agent/bridge/bridge_http.hpp"
#include "tally_agent/bridge/bridge_json.hpp"
#include "tally_agent/bridge/command_admission.hpp"
#include "tally_agent/bridge/command_catalog.hpp"
#include "tally_agent/bridge/command_quarantine.hpp"
#include "tally_agent/bridge/platform_bridge.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/runtime_protocol.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/governance/tally_circuit.hpp"
#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent {

namespace {

using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

// Measured in seconds on the monotonic clock: a hard timeout 119 seconds old still puts
// context_state in the body, one 120 seconds old no longer does.
constexpr double kTimeoutRecoveryS = 120;

// A missing record gives JSON null, so the started_at keys stay in the body whether or not a
// command has run.
ordered_json when(const std::optional<CommandRecord>& record) {
  return record ? ordered_json(time_format::utc_isoformat(record->started_wall)) : ordered_json(nullptr);
}

// The builder writes straight into the shared body, and keys it set before throwing stay there, so
// a builder should finish the reads that may fail before its first assignment. Only exceptions
// derived from std::exception stop here; others end the whole heartbeat.
template <typename Block>
void add_block(ordered_json& body, const char* name, Block&& build) {
  try {
    build(body);
  } catch (const std::exception& error) {
    logger().debug("AGENT_HB_BLOCK_SKIPPED | block=%s err=%s", name, error.what());
  }
}

}  // namespace

ordered_json PlatformBridge::heartbeat_body() {
  const std::string& version = build_version();
  const std::string agent_version = version.empty() ? std::string("0.0.0-unknown") : version;
  ordered_json body = ordered_json::object();
  body["agent_id"] = http_->agent_id();
  body["firm_id"] = http_->firm_id();
  body["workspace_id"] = http_->workspace_id();
  body["machine_name"] = platform::host_name();
  body["ip_address"] = platform::local_ipv4_address();
  body["agent_version"] = agent_version;
  body["protocol_version"] = std::string(PROTOCOL_VERSION);
  // nlohmann turns a braced list into an object only when every entry is a pair that starts with a
  // string; one entry of another shape would make the whole list an array. The block literals
  // further down rely on the same rule.
  ordered_json capabilities = {{"can_post", true},
                               {"supports_posting_lock", true},
                               {"supports_connection_profile", true},
                               {"supports_command_queue", true},
                               {"supports_fingerprint", true}};
  // Built from the command catalogue, so a command added there is announced without a change here.
  ordered_json supported = ordered_json::array();
  for (const auto& type : command_catalog::supported_commands()) supported.push_back(type);
  capabilities["supported_commands"] = std::move(supported);
  body["capabilities"] = std::move(capabilities);
  body["connector_version"] = agent_version;
  // The protocol fields land at the top level of the body: they replace keys of the same name set
  // above and are themselves replaced by those set below. If reading them fails, the heartbeat
  // goes out without them.
  try {
    const ordered_json fields = protocol_->protocol_fields();
    for (auto it = fields.begin(); it != fields.end(); ++it) body[it.key()] = it.value();
  } catch (const std::exception& error) {
    logger().debug("RUNTIME_STATE_FIELDS_SKIPPED | %s", error.what());
  }
  // Says whether the sleep watchdog thread really runs, not merely that the bridge has one.
  body["watchdog_enabled"] = watchdog_running();
  body["resume_recovery_enabled"] = true;
  body["late_result_guard_enabled"] = true;
  body["stay_awake_enabled"] = exec_state_enabled_.load();
  std::optional<CommandRecord> current;
  std::optional<CommandRecord> last;
  {
    // Both records are copied under one lock, so they belong to the same moment. The lock is
    // released before the JSON is built, so command handling does not wait on that work.
    std::lock_guard lock(command_mu_);
    current = current_command_;
    last = last_command_;
  }
  body["current_command_id"] = current ? ordered_json(current->id) : ordered_json(nullptr);
  body["current_command_type"] = current ? ordered_json(current->type) : ordered_json(nullptr);
  body["current_command_started_at"] = when(current);
  body["last_resume_detected_at"] = json_or_null(last_resume_detected_at());
  body["last_recovery_reason"] = nullptr;
  body["last_command_id"] = last ? ordered_json(last->id) : ordered_json(nullptr);
  body["last_command_type"] = last ? ordered_json(last->type) : ordered_json(nullptr);
  body["last_command_started_at"] = when(last);
  body["abandoned_workers"] = abandoned_workers_count();
  // The optional is tested first, so an age is worked out only when a hard timeout has been
  // recorded. Outside the window this step leaves context_state as it was: absent, or as the
  // protocol fields gave it.
  if (const auto hard = last_hard_timeout_mono(); hard && clocks_.monotonic->now() - *hard < kTimeoutRecoveryS) {
    body["context_state"] = "COMMAND_TIMEOUT_RECOVERY";
  }

  add_block(body, "tally_lane", [this](ordered_json& b) {
    const LaneSnapshot lane = tally_->runtime().execution_lane.snapshot();
    // Rounds to hundredths: 1.23456 becomes 123.456, then 123, then 1.23.
    const double held = std::round(lane.held_seconds * 100.0) / 100.0;
    b["tally_lane"] = {{"enabled", TallyRuntime::execution_lane_enabled()},
                       {"busy", lane.busy},
                       {"operation", json_or_null(lane.operation)},
                       {"owner_id", json_or_null(lane.owner_id)},
                       {"held_seconds", held},
                       {"waiting_count", lane.waiting_count},
                       {"total_acquired", lane.total_acquired},
                       {"total_timeouts", lane.total_timeouts},
                       {"total_reentrant", lane.total_reentrant}};
    // These flat keys repeat values of the same snapshot, so they cannot disagree with the nested
    // block.
    b["tally_lane_busy"] = lane.busy;
    b["tally_lane_operation"] = json_or_null(lane.operation);
    b["tally_lane_held_seconds"] = held;
    b["tally_lane_waiting_count"] = lane.waiting_count;
    b["tally_lane_timeout_count"] = lane.total_timeouts;
  });
  add_block(body, "command_admission", [this](ordered_json& b) {
    b["command_admission"] = admission_->snapshot(command_admission_enabled(config_.get())).to_json();
  });
  add_block(body, "tally_scheduler", [this](ordered_json& b) {
    const bool enabled = tally_admission_control_enabled(config_->tally_admission_control_enabled);
    const AdmissionReservationSnapshot s = reservation_.snapshot(enabled);
    // Starts as an empty object because a default JSON value is null: with no classes to report,
    // by_class is sent as {} and not as null.
    ordered_json by_class = ordered_json::object();
    for (const auto& [cls, count] : s.by_class) by_class[cls] = count;
    b["tally_scheduler"] = {{"enabled", s.enabled},
                            {"queued_total", s.total},
                            {"by_class", by_class},
                            {"total_admitted", s.total_admitted},
                            {"total_deferred", s.total_deferred},
                            {"total_rejected", s.total_rejected}};
  });
  add_block(body, "tally_circuit", [this](ordered_json& b) {
    const CircuitSnapshot c = tally_->runtime().circuit.snapshot();
    // The enabled flag comes from the configuration switch and the rest from the snapshot, so the
    // circuit's state is reported even when the switch is off.
    b["tally_circuit"] = {{"enabled", tally_adaptive_circuit_enabled(config_->tally_adaptive_circuit_enabled)},
                          {"state", c.state},
                          {"consecutive_failures", c.consecutive_failures},
                          {"open_count", c.open_count},
                          {"retry_in_seconds", json_or_null(c.retry_in_seconds)},
                          {"last_failure_code", json_or_null(c.last_failure_code)},
                          {"probe_in_flight", c.probe_in_flight}};
  });
  // One quarantine reading serves its block and the durable block.
  const double mono = clocks_.monotonic->now();
  std::optional<QuarantineSnapshot> quarantine;
  add_block(body, "command_quarantine", [&](ordered_json& b) {
    // Stored before it is turned into JSON: should to_json throw, the durable block still has its
    // reading.
    quarantine = poison_->snapshot(poison_quarantine_enabled(config_.get()), mono);
    b["command_quarantine"] = quarantine->to_json();
  });
  add_block(body, "operational_health", [this](ordered_json& b) {
    // On a const object nlohmann's [] inserts nothing and requires the key to exist, so the health
    // snapshot has to carry both "health" and "reason_codes".
    const ordered_json health = build_connector_health_snapshot();
    b["operational_health"] = {{"status", health["health"]}, {"reason_codes", health["reason_codes"]}};
  });
  // The extension builder gets the body itself, so it can replace keys set above, while
  // durable_commands is written after it. The name "extensions" serves only the skip log.
  if (ext_.heartbeat_blocks) add_block(body, "extensions", ext_.heartbeat_blocks);
  add_block(body, "durable_commands", [&](ordered_json& b) {
    // Throwing is how this block leaves itself out: add_block catches it, so durable_commands
    // never goes out without its quarantined count.
    if (!quarantine) throw std::runtime_error("quarantine snapshot unavailable");
    const ordered_json journal = journal_metrics_record();
    // A counter missing from the record is sent as 0, but a record that is not a JSON object makes
    // value() throw, and the block is dropped.
    b["durable_commands"] = {{"unresolved", journal.value("unresolved", 0LL)},
                             {"unacknowledged", journal.value("completed_unacknowledged", 0LL)},
                             {"quarantined", quarantine->quarantined_keys},
                             {"ack_refused", journal.value("completed_ack_refused", 0LL)}};
  });
  return body;
}

// Returns true only for HTTP 200 with a body that parses as JSON. The failure branches log at
// debug level and return false without touching consecutive_failures_; this method only resets
// that counter.
bool PlatformBridge::send_agent_heartbeat() {
  const ordered_json body = heartbeat_body();
  // The headers are made from the finished body, so the body must not change between here and the
  // post.
  const HttpHeaderList headers = http_->headers_for(body);
  const HttpResponse answer = http_->post("/api/tally/agents/heartbeat", BridgeHttp::body_text(body), headers, 10, 10);
  if (!answer.answered()) {
    logger().debug("AGENT_HB_FAILED: %s", answer.error);
    return false;
  }
  if (answer.status != 200) {
    logger().debug("AGENT_HB_RESPONSE: HTTP %d", answer.status);
    return false;
  }
  const auto parsed = parse_ordered_json(answer.body);
  if (!parsed) {
    logger().debug("AGENT_HB_FAILED: %s", "the answer is not JSON");
    return false;
  }
  // Reset as soon as the answer parses, before posting_ready is read: a blocked posting still
  // counts as a working connection.
  consecutive_failures_.store(0);
  if (parsed->is_object()) {
    const auto ready = parsed->find("posting_ready");
    // Only a JSON false warns; a missing key, null or the text "false" passes silently. A block
    // sent without a reason logs null.
    if (ready != parsed->end() && ready->is_boolean() && !ready->get<bool>()) {
      const auto reason = parsed->find("posting_blocked_reason");
      logger().warning("AGENT_POSTING_BLOCKED: %s", reason == parsed->end() ? ordered_json(nullptr) : *reason);
    }
  }
  return true;
}

}  // namespace tally_agent
