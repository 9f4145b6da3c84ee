/*
 * Carries out administrator commands that arrive as JSON payloads and answers each with a
 * CommandResult. register_handlers binds the command names to member functions in the bridge's
 * dispatcher; from then on the bridge calls them. The handlers keep no state of their own: they
 * change the bridge's pause, the Tally client's circuit breaker or rows of the command journal,
 * and log the change. Collecting diagnostics runs in a fixed order: settle the target folder,
 * register secrets, gather the inputs, build the bundle, scan it, and write it only if the scan
 * finds nothing.
 */
#include "tally_agent/bridge/admin_commands.hpp"

#include "platform/process.hpp"
#include "tally_agent/bridge/command_payload.hpp"
#include "tally_agent/bridge/connector_diagnostics.hpp"
#include "tally_agent/bridge/platform_bridge.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/governance/tally_circuit.hpp"
#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent {

namespace diag = connector_diagnostics;

namespace {

using Json = nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

// The administrator as logged: the text given, "None" when the payload names none.
std::string actor_of(const Json& payload) { return command_payload::text(payload, "actor").value_or("None"); }

// An empty text counts as missing: a pause with reason "" is recorded as "ADMIN_PAUSE", just like
// one without a reason.
std::string text_or(const Json& payload, const char* key, const char* fallback) {
  const std::string value = command_payload::text(payload, key).value_or("");
  return value.empty() ? std::string(fallback) : value;
}

// A failure answer that carries only its code (and whatever the caller adds).
CommandResult coded_failure(std::string_view code) {
  CommandResult r;
  return r.set("success", false).set("error_code", std::string(code));
}

Json row_json(const DbRow& row) { return row.to_json(); }

std::string build_version_or_unknown() {
  const std::string& v = build_version();
  return v.empty() ? std::string("0.0.0-unknown") : v;
}

// Chosen when the program is compiled, not when it runs; a target that is neither Windows nor
// Apple is reported as "linux".
const char* platform_identifier() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

}  // namespace

AdminCommands::AdminCommands(PlatformBridge& bridge, std::function<Json()> health_snapshot)
    : bridge_(bridge), health_snapshot_(std::move(health_snapshot)) {}

void AdminCommands::register_handlers() {
  using Method = CommandResult (AdminCommands::*)(const Json&);
  const std::pair<const char*, Method> table[] = {
      {"PAUSE_TALLY_WORK", &AdminCommands::pause_tally_work},
      {"RESUME_TALLY_WORK", &AdminCommands::resume_tally_work},
      {"OPEN_CIRCUIT", &AdminCommands::open_circuit},
      {"RESET_CIRCUIT", &AdminCommands::reset_circuit},
      {"QUARANTINE_COMMAND", &AdminCommands::quarantine_command},
      {"RELEASE_QUARANTINED_COMMAND", &AdminCommands::release_quarantined_command},
      {"COLLECT_DIAGNOSTICS", &AdminCommands::collect_diagnostics}};
  for (const auto& [type, method] : table) {
    // The method pointer is copied into the lambda because the table is gone once this function
    // returns. The raw `this` is kept as well, so this object must stay at its address for as long
    // as the bridge can dispatch these commands.
    bridge_.add_handler(type, [this, method = method](const Json& payload) { return (this->*method)(payload); });
  }
}

CommandResult AdminCommands::pause_tally_work(const Json& payload) {
  const std::string reason = text_or(payload, "reason", "ADMIN_PAUSE");
  bridge_.pause_tally_work(reason);
  logger().warning("ADMIN_PAUSE_TALLY_WORK | reason=%s actor=%s", reason, actor_of(payload));
  return CommandResult::ok().set("paused", true).set("reason", reason);
}

CommandResult AdminCommands::resume_tally_work(const Json& payload) {
  bridge_.resume_tally_work();
  logger().warning("ADMIN_RESUME_TALLY_WORK | actor=%s", actor_of(payload));
  return CommandResult::ok().set("paused", false);
}

CommandResult AdminCommands::open_circuit(const Json& payload) {
  TallyCircuitBreaker& circuit = bridge_.tally_client()->runtime().circuit;
  // The breaker is given a fixed code; the administrator's own reason goes to the log line only.
  circuit.force_open("ADMIN_OPEN_CIRCUIT");
  logger().warning("ADMIN_OPEN_CIRCUIT | actor=%s reason=%s", actor_of(payload),
                   command_payload::text(payload, "reason").value_or("None"));
  // The state is read back from the breaker after the change, so the answer shows what it reports,
  // not what was asked for.
  return CommandResult::ok().set("circuit", circuit.state()).set("audited", true);
}

CommandResult AdminCommands::reset_circuit(const Json& payload) {
  TallyCircuitBreaker& circuit = bridge_.tally_client()->runtime().circuit;
  // Only the breaker is touched here, which is what lets the answer state journals_preserved: no
  // journal row is read or changed.
  circuit.reset();
  logger().warning("ADMIN_RESET_CIRCUIT | actor=%s — circuit CLOSED (journals untouched)", actor_of(payload));
  return CommandResult::ok().set("circuit", circuit.state()).set("audited", true).set("journals_preserved", true);
}

CommandResult AdminCommands::quarantine_command(const Json& payload) {
  const std::string id = command_payload::text(payload, "command_id").value_or("");
  const auto& db = bridge_.db();
  // An absent store is answered here too, since the next line dereferences it.
  if (id.empty() || !db) return coded_failure("MISSING_COMMAND_ID");
  if (!db->get_command(id)) return coded_failure("COMMAND_NOT_FOUND").set("command_id", id);
  const std::string reason = text_or(payload, "reason", "ADMIN_QUARANTINE");
  // A row already quarantined keeps its first quarantine time and reason.
  const auto row = db->quarantine_command(id, reason);
  // The lookup above does not guarantee the row is still there for this second call, so an empty
  // result is answered as not found instead of being dereferenced.
  if (!row) return coded_failure("COMMAND_NOT_FOUND").set("command_id", id);
  logger().warning("ADMIN_QUARANTINE_COMMAND | command_id=%s reason=%s actor=%s", id, reason, actor_of(payload));
  // Taken from the row the store returned, not from the clock, so a repeated quarantine answers
  // the first time again. A row without the column gives null.
  const Json at = row_json(*row).value("quarantined_at", Json(nullptr));
  return CommandResult::ok().set("command_id", id).set("quarantined_at", at).set("audited", true);
}

CommandResult AdminCommands::release_quarantined_command(const Json& payload) {
  const std::string id = command_payload::text(payload, "command_id").value_or("");
  const auto& db = bridge_.db();
  if (id.empty() || !db) return coded_failure("MISSING_COMMAND_ID");
  const std::string actor = command_payload::trimmed(payload, "actor");
  // Unlike quarantine_command, which logs "None" for a missing actor, a release stops here. The
  // test comes before any store call, so a nameless request changes nothing and does not reveal
  // whether the id exists.
  if (actor.empty()) {
    return coded_failure("ADMIN_ACTOR_REQUIRED")
        .set("error_message", "Releasing a quarantined command requires an administrator identity.");
  }
  if (!db->get_command(id)) return coded_failure("COMMAND_NOT_FOUND").set("command_id", id);
  const auto row = db->release_quarantine(id);
  if (!row) return coded_failure("COMMAND_NOT_FOUND").set("command_id", id);
  const std::string state = row->text("state").value_or("");
  // Both values come from the row as the release left it. A retry_allowed that is absent or 0
  // answers false, any other number true.
  const bool retriable = row->integer("retry_allowed").value_or(0) != 0;
  logger().warning("ADMIN_RELEASE_QUARANTINE | command_id=%s actor=%s new_state=%s", id, actor, state);
  return CommandResult::ok()
      .set("command_id", id)
      .set("state", state)
      .set("retriable", retriable)
      .set("audited", true)
      .set("actor", actor);
}

CommandResult AdminCommands::collect_diagnostics(const Json& payload) {
  DiagnosticRequest request;
  // Only the folder is taken from the payload. The time and log lines stay unset, so a cloud
  // command gets the wall clock and the connector's own log tail.
  request.target_dir = command_payload::text(payload, "target_dir");
  return collect_diagnostic_bundle(request);
}

// Rows whose write was begun but not settled, the latest updated first and capped by the bound
// limit. Each passes through safe_journal_row before it enters the bundle.
Json AdminCommands::unresolved_rows() const {
  Json out = Json::array();
  const auto& db = bridge_.db();
  if (!db) return out;
  try {
    const auto rows = db->query(
        "SELECT command_id, operation_type, state, outcome_code, target_type, target_name, created_at, updated_at, "
        "retry_allowed, failure_count, last_failure_code, quarantined_at, quarantine_reason FROM command_journal "
        "WHERE state IN ('DISPATCHED', 'RESPONSE_RECEIVED', 'VERIFYING', 'OUTCOME_UNKNOWN') "
        "ORDER BY updated_at DESC LIMIT ?",
        {diag::MAX_UNRESOLVED_ROWS});
    for (const auto& row : rows) out.push_back(diag::safe_journal_row(row_json(row)));
  } catch (const std::exception& error) {
    logger().debug("DIAGNOSTIC_UNRESOLVED_READ_FAILED | %s", error.what());
    // A fresh array drops rows already collected: if the third row throws, the answer is empty,
    // not two rows that would look like a complete list. The bundle is still built.
    return Json::array();
  }
  return out;
}

// Follows the same rule as unresolved_rows: no store or a failed read gives an empty array, so
// neither stops the bundle.
Json AdminCommands::quarantined_rows() const {
  Json out = Json::array();
  const auto& db = bridge_.db();
  if (!db) return out;
  try {
    for (const auto& row : db->list_quarantined_commands()) out.push_back(diag::safe_journal_row(row_json(row)));
  } catch (const std::exception& error) {
    logger().debug("DIAGNOSTIC_QUARANTINED_READ_FAILED | %s", error.what());
    return Json::array();
  }
  return out;
}

Json AdminCommands::safe_config() const {
  Json out = Json::object();
  const Json all = bridge_.config()->to_json();
  // An allow list: a setting added to the configuration later stays out of the bundle unless its
  // key is added here. With tenant_id "T1", firm_id null and an unlisted key, only tenant_id is
  // copied.
  for (const char* key : {"tenant_id", "firm_id", "workspace_id", "connector_version"}) {
    const auto it = all.find(key);
    if (it == all.end() || it->is_null()) continue;
    out[key] = *it;
  }
  // Replaces a version copied from the configuration, so the bundle names the running build.
  out["connector_version"] = build_version_or_unknown();
  return diag::redact_config(out);
}

CommandResult AdminCommands::collect_diagnostic_bundle(const DiagnosticRequest& request) {
  // Where the bundle may go is settled before anything is built: a cloud command never writes
  // outside diagnostics/<leaf> of the data directory.
  std::optional<std::filesystem::path> folder;
  // Without a target the folder stays empty; the bundle is still built and scanned, but nothing is
  // written.
  if (request.target_dir) {
    std::string problem;
    folder = diag::bundle_folder(bridge_.data_dir(), *request.target_dir, &problem);
    if (!folder) {
      logger().warning("DIAGNOSTIC_TARGET_REFUSED | %s", problem);
      return CommandResult::failure("DIAGNOSTIC_TARGET_REFUSED", problem);
    }
  }

  // The secrets this connector holds are hidden wherever the bundle would show them, also in
  // log lines written before the process had them.
  event_log::register_secret(bridge_.config()->firm_token);
  event_log::register_secret(bridge_.config()->api_key);
  // The agent token is optional and is registered only when present. These registrations must stay
  // ahead of the gathering below, which reads the log tail.
  if (const auto token = bridge_.security()->credentials().agent_token) event_log::register_secret(*token);

  Json health = Json::object();
  try {
    // If the snapshot throws, the assignment never happens and health remains an empty object, so
    // the bundle can still be collected when the health check itself is failing.
    health = health_snapshot_ ? health_snapshot_() : Json::object();
  } catch (const std::exception& error) {
    logger().debug("DIAGNOSTIC_HEALTH_READ_FAILED | %s", error.what());
  }
  diag::BundleInputs in;
  in.generated_at = request.generated_at.value_or(time_format::local_strftime("%Y-%m-%dT%H:%M:%S",
                                                                               bridge_.clocks().wall->now()));
  in.connector_version = build_version_or_unknown();
  in.device_id = diag::hash_device_id(bridge_.security()->device_id());
  // Copied, not moved, because the journal section is looked up in health next.
  in.health_snapshot = health;
  const auto journal = health.find("journal");
  in.journal_summary = journal != health.end() && journal->is_object() ? *journal : Json::object();
  in.unresolved = unresolved_rows();
  in.quarantined = quarantined_rows();
  in.config = safe_config();
  // Tests whether lines were given, not whether there are some: an empty list gives a bundle
  // without log lines, and only an unset one reads the tail.
  in.log_lines = request.log_lines ? *request.log_lines : diag::read_log_tail(bridge_.data_dir());
  in.outbox = Json{{"unacknowledged", in.journal_summary.value("completed_unacknowledged", Json(0))}};
  // Reachability is inferred from the breaker's state, which avoids sending Tally a request; the
  // bundle names that source beside the value.
  const std::string circuit_state = bridge_.tally_client()->runtime().circuit.state();
  in.process = Json{{"pid", platform::current_pid()},
                    {"platform", platform_identifier()},
                    {"connector_version", in.connector_version},
                    {"tally_reachability_source", "circuit_state"},
                    {"tally_circuit_state", circuit_state}};

  diag::Bundle bundle = diag::build_diagnostic_bundle(in);
  // The scan covers the joined text of the finished bundle and must stay ahead of the write below.
  // Any finding ends the call, so a manifest that is returned always shows 0 findings.
  const auto findings = diag::scan_for_secrets(bundle.joined());
  bundle.manifest["secret_scan_findings"] = findings.size();
  if (!findings.empty()) {
    logger().error("DIAGNOSTIC_SECRET_LEAK_BLOCKED | %d finding(s) — not writing bundle",
                   static_cast<long long>(findings.size()));
    // The answer and the log carry only the number of findings; repeating the matched text would
    // leak what the scan caught.
    return coded_failure("DIAGNOSTIC_SECRET_LEAK").set("findings", findings.size());
  }
  Json written = Json::array();
  if (folder) {
    for (const auto& path : diag::write_diagnostic_bundle(*folder, bundle.files)) written.push_back(path.string());
  }
  // The names are listed even when nothing was written: without a folder, files_written is []
  // while file_names still shows what the bundle held.
  Json names = Json::array();
  for (const auto& name : bundle.sorted_names()) names.push_back(name);
  return CommandResult::ok().set("manifest", bundle.manifest).set("files_written", written).set("file_names", names);
}

}  // namespace tally_agent
