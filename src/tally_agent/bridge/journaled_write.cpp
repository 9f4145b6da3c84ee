/*
 * Carries one journaled Tally write from its entry checks to a named phase, and holds the company
 * checks and failure bookkeeping around it. lane_dispatch keeps a fixed order: circuit, settle
 * wait, company check, claim, write. In any phase other than WRITTEN and WRITE_EXCEPTION the write
 * function had not been called; WRITE_EXCEPTION leaves its outcome open. A COMPANY_REFUSED
 * dispatch goes on to journal_company_refused, which closes the row. The checks share the current
 * command scope: it supplies the expected company, collects refusals, and holds the proofs that
 * show which writes left the company in doubt.
 */
#include "tally_agent/bridge/journaled_write.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/bridge/command_quarantine.hpp"
#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/governance/tally_circuit.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

// typeid on the reference gives the thrown type rather than the base, and the demangled name is
// cut after its last `::`, so std::runtime_error becomes runtime_error. The name is copied before
// the buffer is freed. If demangling fails the mangled name is used, and freeing null does
// nothing.
std::string kind_of(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : mangled;
  std::free(plain);
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

LaneDispatch phase_only(std::string_view phase) {
  LaneDispatch d;
  d.phase = std::string(phase);
  return d;
}

}  // namespace

JournaledWrites::JournaledWrites(std::shared_ptr<TallyClient> tally, std::shared_ptr<Database> db,
                                 std::shared_ptr<Config> config)
    : tally_(std::move(tally)), db_(std::move(db)), config_(std::move(config)) {}

LaneDispatch JournaledWrites::lane_dispatch(std::string_view command_id, std::string_view operation,
                                            double lane_timeout_s, const std::function<CommandResult()>& write_fn,
                                            int lane_priority) {
  const std::string cid(command_id);
  const std::string op(operation);
  // Comes before the wait and the claim, so an open circuit leaves the journal row untouched.
  if (tally_adaptive_circuit_enabled(config_ ? std::optional<bool>(config_->tally_adaptive_circuit_enabled)
                                             : std::nullopt) &&
      !tally_->runtime().circuit.allow_request(false)) {
    return phase_only(lane_phase::CIRCUIT_OPEN);
  }
  if (!tally_->write_settle().wait_for_write_settle(op)) {
    logger().warning(
        "WRITE_NOT_SENT_TALLY_UNSETTLED command_id=%s operation=%s - an earlier request may still be running in "
        "Tally; nothing claimed, nothing sent; safe to retry",
        cid, op);
    return phase_only(lane_phase::LANE_TIMEOUT);
  }

  // Tells the handlers below which side of the claim an exception came from: while false, write_fn
  // was not entered; once true, Tally may already have taken the write.
  bool claimed = false;
  auto body = [&]() -> LaneDispatch {
    if (auto refusal = company_precheck_in_lane()) {
      LaneDispatch d = phase_only(lane_phase::COMPANY_REFUSED);
      d.refusal = std::move(refusal);
      return d;
    }
    // A worker that loses the claim leaves without writing, which keeps one command from being
    // sent by two workers. The claim follows the company check so that a refused write does not
    // take the row to DISPATCHED.
    if (!db_->claim_command_for_dispatch(cid)) return phase_only(lane_phase::CLAIM_LOST);
    claimed = true;
    LaneDispatch d = phase_only(lane_phase::WRITTEN);
    d.result = write_fn();
    return d;
  };
  try {
    // With the lane off the same body runs directly: check, claim and write keep their order, but
    // the timeout and priority play no part.
    if (TallyRuntime::execution_lane_enabled()) {
      return tally_->execute_in_tally_lane(op, lane_timeout_s, body, lane_priority);
    }
    return body();
  } catch (const std::exception& error) {
    // A failure before the claim, whether from the lane or the store, gets the same phase as an
    // unsettled Tally, because in both cases nothing was sent.
    if (!claimed) return phase_only(lane_phase::LANE_TIMEOUT);
    LaneDispatch d = phase_only(lane_phase::WRITE_EXCEPTION);
    d.error_kind = kind_of(error);
    d.error_message = error.what();
    return d;
  } catch (...) {
    if (!claimed) return phase_only(lane_phase::LANE_TIMEOUT);
    LaneDispatch d = phase_only(lane_phase::WRITE_EXCEPTION);
    d.error_kind = "unknown";
    d.error_message = "unknown error";
    return d;
  }
}

// Without a scope or an expected company there is nothing to compare, so the write goes on.
std::optional<RefusalRecord> JournaledWrites::company_precheck_in_lane() {
  CommandScope* scope = current_scope();
  if (scope == nullptr || !scope->expected_company) return std::nullopt;
  const std::string expected = *scope->expected_company;
  // Stays empty when the read fails. The failure is not judged here: decide_before_write receives
  // the empty value and rules on it.
  std::optional<LoadedCompanies> loaded;
  try {
    loaded = tally_->read_loaded_companies();
  } catch (const std::exception& error) {
    logger().warning("COMPANY_IDENTITY_READ_FAILED | in-lane precheck err=%s", error.what());
  }
  std::optional<std::string_view> guid;
  if (scope->expected_guid) guid = *scope->expected_guid;
  const BeforeWriteDecision decision = decide_before_write(expected, loaded, guid);
  if (!decision.reason) return std::nullopt;
  RefusalRecord refusal{*decision.reason, decision.message, expected};
  scope->refusals.push_back(refusal);
  logger().warning("COMPANY_WRITE_REFUSED_IN_LANE | company=%s reason=%s — not claimed, nothing sent", expected,
                   *decision.reason);
  return refusal;
}

// The two detail keys appear only when the dispatch carries a refusal. There is no catch here, so
// an error while closing the row reaches the caller.
CommandResult JournaledWrites::journal_company_refused(std::string_view command_id, const LaneDispatch& dispatch) {
  db_->mark_command_failed_before_dispatch(command_id, command_journal::IDENTITY_DRIFT_PRE_WRITE, true);
  CommandResult result;
  result.set("success", false).set("error_code", COMPANY_GUARD_FAILED);
  if (dispatch.refusal) {
    result.set("guard_reason", dispatch.refusal->reason).set("error_message", dispatch.refusal->message);
  }
  return result.set("nothing_sent", true).set("command_id", std::string(command_id));
}

// Any verdict other than SAME counts as uncertain, not just a proven change. Without a scope the
// list is empty.
std::vector<ProofRecord> JournaledWrites::uncertain_company_proofs() {
  std::vector<ProofRecord> uncertain;
  if (const CommandScope* scope = current_scope()) {
    for (const auto& proof : scope->proofs) {
      if (proof.after != AfterWriteVerdict::SAME) uncertain.push_back(proof);
    }
  }
  return uncertain;
}

// Fails closed: a read that throws, an empty answer and a different company each block the write
// under their own code. A blank expected company is the one case that skips the guard.
std::optional<std::pair<std::string, std::string>> JournaledWrites::verify_active_company(
    std::string_view expected_company) {
  const std::string company = trim_text(expected_company);
  if (company.empty()) return std::nullopt;
  std::optional<std::string> active;
  try {
    active = TallyCompanies(*tally_).get_active_company();
  } catch (const std::exception& error) {
    logger().warning("CONNECTOR_COMPANY_GUARD_UNAVAILABLE | expected=%s err=%s — blocking", company, error.what());
    return std::make_pair(std::string("COMPANY_GUARD_UNAVAILABLE"),
                          "Could not verify the active Tally company (need '" + company + "'). Ensure Tally is running and '" +
                              company + "' is open, then retry.");
  }
  const std::string current = active ? trim_text(*active) : std::string();
  if (current.empty()) {
    logger().warning("CONNECTOR_NO_ACTIVE_COMPANY | expected=%s — blocking", company);
    return std::make_pair(std::string("NO_ACTIVE_COMPANY"), "No active company could be verified in Tally (need '" +
                                                                company + "'). Open '" + company + "' in Tally and retry.");
  }
  // Both names are compared in canonical form, while the message shows them trimmed but otherwise
  // as given, so the user can recognise them in Tally.
  if (canonicalize_company(current) != canonicalize_company(company)) {
    logger().warning("CONNECTOR_WRONG_COMPANY | expected=%s active=%s — blocking", company, current);
    return std::make_pair(std::string("COMPANY_CHANGED"), "Company changed: expected '" + company + "', but Tally has '" +
                                                              current + "' open. Open '" + company + "' in Tally and retry.");
  }
  return std::nullopt;
}

// Runs after a command has already failed, so its own errors are logged at debug level and
// swallowed rather than replacing that failure.
void JournaledWrites::record_deterministic_failure(std::string_view command_id, std::string_view failure_code) {
  try {
    if (!db_ || !poison_quarantine_enabled(config_.get())) return;
    // Counts first and judges the updated row, so the failure being recorded is included in the
    // quarantine decision.
    const auto row = db_->record_command_failure(command_id, failure_code);
    if (!row || !should_quarantine(*row)) return;
    const std::string last = row->text("last_failure_code").value_or("");
    const long long count = row->integer("failure_count").value_or(0);
    db_->quarantine_command(command_id, "DETERMINISTIC:" + last);
    logger().warning("JOURNAL_AUTO_QUARANTINED command_id=%s code=%s count=%s", std::string(command_id), last, count);
  } catch (const std::exception& error) {
    logger().debug("record_deterministic_failure skipped: %s", error.what());
  }
}

}  // namespace tally_agent
