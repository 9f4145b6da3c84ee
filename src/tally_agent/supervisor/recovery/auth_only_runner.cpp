/*
 * Turns one repair command into a guarded run of the executor and a result map for the cloud. The
 * returned closure reads the command's parameters, passes the gate, derives eligibility from the
 * local diagnostics, binds the live dependencies and takes the repair lock before it lets the
 * executor act. The outcome then decides ownership: a finished or blocked repair gives back the
 * restart authority and the lock, an unfinished one keeps both. The order matters, because a gate
 * refusal must come before a lock is taken and the lock before the first side effect.
 */
#include "tally_agent/supervisor/recovery/auth_only_runner.hpp"

#include "platform/process.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/supervisor/recovery/auth_only_adapter.hpp"
#include "tally_agent/supervisor/recovery/auth_only_executor.hpp"
#include "tally_agent/supervisor/recovery/recovery_command_envelope.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/supervisor/recovery/recovery_reissue_client.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"
#include "tally_agent/supervisor/recovery/repair_diagnostics.hpp"
#include "tally_agent/supervisor/recovery/repair_journal.hpp"
#include "tally_agent/supervisor/recovery/repair_lock.hpp"
#include "tally_agent/supervisor/recovery/self_repair_gate.hpp"

namespace tally_agent::recovery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An empty text is treated like a missing one, so `"repair_id": ""` also takes the fallback.
std::string text_or(const json& object, std::string_view key, std::string_view fallback) {
  std::string text = member_text(object, key);
  return text.empty() ? std::string(fallback) : text;
}

// `absent` is the answer for a missing or null member, which lets each caller choose the cautious
// side for its own key.
bool flag(const json& selector, const char* key, bool absent) {
  const auto it = selector.find(key);
  if (it == selector.end() || it->is_null()) return absent;
  return truthy(*it);
}

json assumed_inputs() { return {{"person_present", ASSUMED_PERSON_PRESENT}, {"trigger", ASSUMED_TRIGGER}}; }

// The answer for a run that ended without an executor outcome. It still names the posting
// protection and the assumed inputs, so a refusal is as explicit about them as a full result.
json refusal(const std::string& repair_id, std::string_view status) {
  return {{"repair_id", repair_id},
          {"status", std::string(status)},
          {"posting_protection", POSTING_PROTECTION},
          {"assumed_gate_inputs", assumed_inputs()}};
}

// Missing facts lead to a block: an absent validity flag reads as false, and an absent
// `operational_credential_valid` reads as true, which means that no repair is needed.
Eligibility eligibility_of(const json& selector, const GateConfig& gate) {
  Eligibility e;
  e.recovery_valid = flag(selector, "recovery_identity_valid", false);
  // In the MANUAL_TEST_ONLY state the credential counts as invalid whatever the diagnostics say,
  // so a test can run on a device whose token still works. The other eligibility checks still
  // apply.
  e.operational_credential_invalid = gate.state == gate_states::MANUAL_TEST_ONLY
                                         ? true
                                         : !flag(selector, "operational_credential_valid", true);
  e.pairing_valid = flag(selector, "pairing_checksum_valid", false);
  e.configuration_valid = flag(selector, "configuration_valid", false);
  e.pending_write = false;
  return e;
}

// Searching backwards from position 0 can match only at the start: "BLOCKED_NOT_NEEDED" begins
// with "BLOCKED", "PARTIAL_EXCEPTION" does not.
bool begins_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

RepairRunner build_repair_runner(std::shared_ptr<RecoveryLink> link, std::shared_ptr<RecoveryIdentity> identity,
                                 std::string device_id) {
  // Captured by value: the closure shares ownership of the link and the identity, so they live as
  // long as the runner does.
  return [link, identity, device_id](const json& command, const PollContext& ctx) -> std::pair<std::string, json> {
    const auto& log = supervisor_logger();
    const std::string failed(STATUS_FAILED);
    // Without a restart owner the repair could swap the token but never get the connector to load
    // it, so it is refused before anything is read or changed.
    if (!ctx.repair_restart) {
      return {failed, {{"status", "NO_SUPERVISOR_RESTART_OWNER"}, {"posting_protection", POSTING_PROTECTION}}};
    }
    const std::string command_id = member_text(command, "command_id");
    const json parameters = command.contains("parameters") && command["parameters"].is_object()
                                ? command["parameters"]
                                : json::object();
    // A command without a repair id uses its command id. The same command delivered again
    // therefore finds the same journal record and resumes it.
    const std::string repair_id = text_or(parameters, "repair_id", command_id);
    const std::string reason_code = text_or(parameters, "reason_code", DEFAULT_REPAIR_REASON);
    const std::string backend_mode = text_or(parameters, "backend_mode", DEFAULT_BACKEND_MODE);
    try {
      const fs::path data_dir = ctx.app_data_dir.value_or(identity->data_dir());

      const GateConfig gate = load_gate_config(read_gate_file(data_dir));
      // A value here is the reason for the block, and no value means the gate is open. Nothing has
      // been locked or journalled yet, so this return has nothing to give back.
      if (const auto blocked = evaluate_dual_gate(gate, backend_mode, identity->device_id(), repair_id,
                                                  ASSUMED_PERSON_PRESENT, ASSUMED_TRIGGER)) {
        log.warning("AUTH_ONLY_REPAIR %s gate-blocked: %s", repair_id, *blocked);
        json out = refusal(repair_id, "GATE_BLOCKED");
        out["reason"] = *blocked;
        return {failed, out};
      }

      // Diagnostics without `selector_input` yield an empty object. Then `recovery_valid` is false
      // and the executor answers BLOCKED_RECOVERY_UNTRUSTED.
      const json selector = json(collect_local_state_diagnostics(data_dir, std::nullopt)).value("selector_input",
                                                                                                  json::object());
      const Eligibility eligibility = eligibility_of(selector, gate);

      LiveDepsInputs inputs;
      inputs.link = link;
      inputs.identity = identity;
      inputs.identity_path = data_dir / std::string(IDENTITY_FILE);
      inputs.freshness_file = data_dir / std::string(CONNECTOR_FRESHNESS_FILE);
      inputs.device_id = device_id;
      inputs.reason_code = reason_code;
      inputs.repair_id = repair_id;
      inputs.restart = ctx.repair_restart;
      // Holds its own copies of the link pointer and the device id, so it does not depend on this
      // call's locals.
      inputs.verifier = [link, device_id](const std::string& id) {
        return request_backend_verification(*link, device_id, id);
      };
      const LiveDeps live = build_live_deps(std::move(inputs));

      const fs::path folder = ensure_recovery_dir(data_dir);
      // The journal and the lock share one folder, and the lock is handed the journal when it is
      // acquired.
      RepairJournal journal(folder / std::string(REPAIR_JOURNAL_FILE));
      RepairLock lock(folder / std::string(REPAIR_LOCK_FILE));
      const auto taken =
          lock.acquire(repair_id, command_id, platform::current_pid(), ctx.instance_id, &journal, link->now());
      if (!taken.acquired) {
        // A lock that cannot even be written holds no repair back either: refuse the same way.
        return {failed, refusal(repair_id, taken.error.empty() ? "REPAIR_LOCK_HELD" : "REPAIR_LOCK_UNAVAILABLE")};
      }

      json outcome;
      // Caught here and not by the outer handler, so that an exception still passes through the
      // decision on the lock below. As PARTIAL_EXCEPTION it keeps the lock.
      try {
        outcome = json(run_auth_only_repair(repair_id, command_id, journal, eligibility, live.deps));
      } catch (const std::exception&) {
        outcome = {{"repair_id", repair_id}, {"status", repair_outcomes::PARTIAL_EXCEPTION}, {"error", "Exception"}};
      }
      const std::string status = member_text(outcome, "status");
      const bool already_ended = outcome.value("already_ended", false);
      // These three outcomes leave no step open. PARTIAL_VERIFICATION, for example, matches none
      // of them: the token may already be swapped, so the repair stays owned until it is resumed
      // or settled by hand.
      if (status == repair_outcomes::SUCCEEDED || begins_with(status, "BLOCKED") || already_ended) {
        try {
          // The restart authority goes back before the lock. An exception from it is swallowed so
          // that the lock is still released.
          if (ctx.end_repair) ctx.end_repair();
        } catch (const std::exception&) {
        }
        lock.release();
      } else {
        log.warning(
            "AUTH_ONLY_REPAIR %s → %s: RETAINING repair lock + watchdog-controlled (durable ownership; credential "
            "state unconfirmed → manual/journal recovery)",
            repair_id, status);
      }
      log.warning("AUTH_ONLY_REPAIR %s → %s (posting NOT enforced; MECHANISM proof)", repair_id, status);

      // Decides the command status and whether the verdict's details are passed on. Any other
      // outcome reports null for the device id and the freshness age.
      const bool succeeded = status == repair_outcomes::SUCCEEDED;
      json result = {{"repair_id", repair_id},
                     {"profile", AUTH_ONLY_PROFILE},
                     {"status", status},
                     {"mechanism_only", true},
                     {"posting_protection", POSTING_PROTECTION},
                     {"device_id", succeeded ? outcome.value("device_id", json()) : json()},
                     {"freshness_age_s", succeeded ? outcome.value("freshness_age_s", json()) : json()},
                     {"assumed_gate_inputs", assumed_inputs()}};
      if (already_ended) result["already_ended"] = true;
      return {succeeded ? std::string(STATUS_SUCCEEDED) : failed, result};
    } catch (const std::exception&) {
      // Keeps the runner's promise not to throw: failures while reading the gate, collecting
      // diagnostics or preparing the folder become a failed command with an answer.
      json out = refusal(repair_id, repair_outcomes::PARTIAL_EXCEPTION);
      out["error"] = "Exception";
      return {failed, out};
    }
  };
}

}  // namespace tally_agent::recovery
