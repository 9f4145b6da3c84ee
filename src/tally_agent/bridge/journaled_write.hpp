// What every journaled write of the bridge shares: the lane dispatch that wins the atomic
// claim PREPARED->DISPATCHED immediately before the one write, the in-lane company check, the
// closing of a row the check refused, the write proofs that leave a company unproven, the
// fail-closed active-company guard, and the durable deterministic-failure rule. Owned by the
// bridge; runs on the command workers inside the command's company scope; thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tally_agent/tally/company/command_result.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/governance/tally_operation_class.hpp"

namespace tally_agent {

class Database;
class TallyClient;
struct Config;

namespace lane_phase {
inline constexpr std::string_view CIRCUIT_OPEN = "CIRCUIT_OPEN";
inline constexpr std::string_view LANE_TIMEOUT = "LANE_TIMEOUT";
inline constexpr std::string_view COMPANY_REFUSED = "COMPANY_REFUSED";
inline constexpr std::string_view CLAIM_LOST = "CLAIM_LOST";
inline constexpr std::string_view WRITE_EXCEPTION = "WRITE_EXCEPTION";
inline constexpr std::string_view WRITTEN = "WRITTEN";
}  // namespace lane_phase

struct LaneDispatch {
  std::string phase;
  std::optional<RefusalRecord> refusal;  // COMPANY_REFUSED
  std::string error_kind;                // WRITE_EXCEPTION
  std::string error_message;             // WRITE_EXCEPTION
  std::optional<CommandResult> result;   // WRITTEN
};

class JournaledWrites {
 public:
  JournaledWrites(std::shared_ptr<TallyClient> tally, std::shared_ptr<Database> db, std::shared_ptr<Config> config);

  // Circuit, settle wait, then (inside the execution lane when it is on) the in-lane check,
  // the claim and the one write. Store errors of the claim and errors of the write never
  // escape: they decide the phase.
  LaneDispatch lane_dispatch(std::string_view command_id, std::string_view operation, double lane_timeout_s,
                             const std::function<CommandResult()>& write_fn,
                             int lane_priority = LANE_PRIORITY_FOREGROUND);
  // Nothing when the write may go on; else the refusal, also appended to the thread's scope.
  std::optional<RefusalRecord> company_precheck_in_lane();
  // Closes the row FAILED_BEFORE_DISPATCH (IDENTITY_DRIFT_PRE_WRITE, retry allowed) and
  // answers the guard's nothing-sent refusal.
  CommandResult journal_company_refused(std::string_view command_id, const LaneDispatch& dispatch);
  // The write proofs of the thread's scope whose `after` is not SAME.
  static std::vector<ProofRecord> uncertain_company_proofs();
  // Nothing when the write may proceed, else (error code, message).
  std::optional<std::pair<std::string, std::string>> verify_active_company(std::string_view expected_company);
  // With poison quarantine on: counts the failure on the row and quarantines the row at the
  // third deterministic one. Never throws.
  void record_deterministic_failure(std::string_view command_id, std::string_view failure_code);

  Database* db() const { return db_.get(); }

 private:
  std::shared_ptr<TallyClient> tally_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Config> config_;
};

}  // namespace tally_agent
