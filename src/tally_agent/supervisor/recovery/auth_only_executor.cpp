/*
 * Drives one credential repair from its journal record to an outcome map. run_auth_only_repair
 * checks eligibility, opens or resumes the record, and lets the resume action decide where to
 * enter the sequence of token, swap, restart and verification. Run ties the sequence to the
 * journal: a phase is recorded before its side effect is called, so the record tells a later run
 * how far this one came. A failed phase is recorded as PARTIAL before its outcome is returned,
 * while a journal that refuses a write ends the run through JournalFailure.
 */
#include "tally_agent/supervisor/recovery/auth_only_executor.hpp"

#include "tally_agent/supervisor/recovery/recovery_text.hpp"

namespace tally_agent::recovery {
namespace {

namespace o = repair_outcomes;
namespace st = repair_states;
using nlohmann::json;
using nlohmann::ordered_json;

// Raised only inside the executor when the journal cannot record a step.
struct JournalFailure {
  std::string error;
};

class Run {
 public:
  Run(const std::string& repair_id, RepairJournal& journal) : id_(repair_id), journal_(journal) {}

  // Read from the journal at each call, not cached, so move_to decides on what is really recorded.
  // A repair id without a record gives an empty string.
  std::string state() const {
    const auto record = journal_.get(id_);
    return record ? member_text(*record, "status") : std::string();
  }

  // Moves to `target` when that is a legal move from here; a resumed run skips moves made.
  void move_to(std::string_view target) {
    const std::string current = state();
    // An illegal move is skipped silently, not treated as an error: a resumed run passes through
    // the same calls, and its record may already be beyond some of the targets.
    if (current == target || !is_legal_repair_transition(current, target)) return;
    advance(target, ordered_json::object());
  }

  void record_partial(std::string_view phase, std::string error) {
    // This write can itself throw JournalFailure; the caller then answers PARTIAL_EXCEPTION
    // instead of the phase's own PARTIAL_ outcome.
    advance(st::PARTIAL, {{"error", std::move(error)}, {"failed_phase", std::string(phase)}});
  }

  void advance(std::string_view target, const ordered_json& members) {
    const auto result = journal_.advance(id_, target, members);
    if (!result.ok()) throw JournalFailure{result.error};
  }

  ordered_json answer(std::string_view status) const { return {{"repair_id", id_}, {"status", std::string(status)}}; }

 private:
  // A reference, not a copy: the caller's string must outlive the Run.
  const std::string& id_;
  RepairJournal& journal_;
};

// True for an answer that carries a token and no error.
std::optional<std::string> issued_token(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto error = answer.find("error");
  // An `error` member that is null counts as no error, but an empty or non-string token counts as
  // none issued.
  if (error != answer.end() && !error->is_null()) return std::nullopt;
  const auto token = answer.find("operational_token");
  if (token == answer.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return token->get<std::string>();
}

std::string error_text(const json& answer) {
  // The journal's error text is "None" when the answer gives no reason: for `{}` the reissue fails
  // for lack of a token and "None" is recorded.
  if (!answer.is_object()) return "None";
  const auto error = answer.find("error");
  if (error == answer.end() || error->is_null()) return "None";
  return value_text(*error, error->dump());
}

}  // namespace

// The order decides which code is reported: with both pairing and configuration damaged the answer
// is BLOCKED_PAIRING_DAMAGED. The not-needed test comes last, so damage is reported even when the
// credential still works.
std::optional<std::string> check_eligibility(const Eligibility& e) {
  if (!e.recovery_valid) return std::string(o::BLOCKED_RECOVERY_UNTRUSTED);
  if (!e.pairing_valid) return std::string(o::BLOCKED_PAIRING_DAMAGED);
  if (!e.configuration_valid) return std::string(o::BLOCKED_CONFIG_DAMAGED);
  if (e.pending_write) return std::string(o::BLOCKED_PENDING_WRITE);
  if (!e.operational_credential_invalid) return std::string(o::BLOCKED_NOT_NEEDED);
  return std::nullopt;
}

ordered_json run_auth_only_repair(const std::string& repair_id, const std::string& command_id, RepairJournal& journal,
                                  const Eligibility& eligibility, const ExecutorDeps& deps) {
  namespace a = resume_actions;
  Run run(repair_id, journal);
  // Comes before journal.start, so a blocked repair neither writes to the journal nor calls a
  // dependency.
  if (auto blocked = check_eligibility(eligibility)) return run.answer(*blocked);
  try {
    const auto started = journal.start(repair_id, command_id);
    if (!started.ok()) throw JournalFailure{started.error};
    const std::string action = resume_action(started.record);
    if (action == a::DONE) {
      // Ended before: its outcome stands, and nothing is asked for, swapped or restarted again.
      ordered_json out = run.answer(run.state());
      out["already_ended"] = true;
      out["device_id"] = nullptr;
      out["freshness_age_s"] = nullptr;
      return out;
    }
    // Both actions need a new token, since an earlier one was never stored for a resumed run to
    // pick up.
    const bool credential = action == a::REQUEST_CREDENTIAL || action == a::ROTATE_FRESH;
    if (credential) {
      // Protection goes on before the first request and comes off only after a recorded success;
      // the PARTIAL returns below leave it on.
      deps.enter_safe_mode();
      run.move_to(st::SAFE_MODE);
      run.move_to(st::REQUESTING_CREDENTIAL);
      const json reissue = deps.request_reissue();
      const auto token = issued_token(reissue);
      if (!token) {
        run.record_partial(repair_phases::CREDENTIAL, error_text(reissue));
        return run.answer(o::PARTIAL_REISSUE_FAILED);
      }
      run.move_to(st::CREDENTIAL_RECEIVED);
      const auto swapped = deps.activate_credential(*token);
      if (!swapped.ok) {
        run.record_partial(repair_phases::CREDENTIAL, swapped.error_kind);
        return run.answer(o::PARTIAL_WRITE_FAILED);
      }
      run.move_to(st::ACTIVATED);
    }
    // A fresh swap is followed by a restart, so that the connector runs on the new token. Any
    // other action left here goes straight to verification.
    if (credential || action == a::RESTART_AND_VERIFY) {
      run.move_to(st::RESTARTING);
      if (!deps.restart_connector()) {
        run.record_partial(repair_phases::RESTART, "RESTART");
        return run.answer(o::PARTIAL_RESTART_FAILED);
      }
    }
    run.move_to(st::VERIFYING);
    const auto verdict = deps.verify_recovered();
    // `ok` must be the boolean true: a missing member, the number 1 or the text "true" all count
    // as not verified.
    if (!verdict || !verdict->is_object() || verdict->value("ok", json()) != json(true)) {
      run.record_partial(repair_phases::VERIFY, "VERIFY");
      return run.answer(o::PARTIAL_VERIFICATION);
    }
    // Uses advance, not move_to, so success is never answered when the journal could not record
    // it.
    run.advance(st::SUCCEEDED, ordered_json::object());
    deps.exit_safe_mode();
    ordered_json out = run.answer(o::SUCCEEDED);
    out["device_id"] = verdict->value("device_id", json());
    out["freshness_age_s"] = verdict->value("freshness_age_s", json());
    return out;
  } catch (const JournalFailure&) {
    // JournalFailure does not derive from std::exception, so it needs its own handler, placed
    // apart to name the journal as the cause.
    ordered_json out = run.answer(o::PARTIAL_EXCEPTION);
    out["error"] = "RepairJournalError";
    return out;
  } catch (const std::exception&) {
    // The exception's text is left out of the answer. The journal keeps the last recorded step,
    // from which a later run resumes.
    ordered_json out = run.answer(o::PARTIAL_EXCEPTION);
    out["error"] = "Exception";
    return out;
  }
}

}  // namespace tally_agent::recovery
