// Settling journaled writes whose outcome is unknown: a row that may have reached Tally
// (DISPATCHED, RESPONSE_RECEIVED, VERIFYING, OUTCOME_UNKNOWN) is settled only by reading Tally
// back, never by writing again. One pass for voucher posts and one for the master writes,
// each under a per-row lease (so two reconcilers never read back the same row at once) and a
// pass budget; a pass sends Tally nothing while Tally is known to struggle. Owned by the
// bridge; the passes run on the bridge loop thread, and calls are thread-safe (the store and
// its state guards settle a meeting with a worker still inside its own flow).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/bridge/voucher_readback_identity.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/store/db.hpp"

namespace tally_agent {

// What one pass did. `deferred` only when rows were left for a later pass.
struct ReconcileCounts {
  long long loaded = 0;
  long long confirmed = 0;
  long long needs_review = 0;
  long long safe_retry = 0;
  long long unresolved = 0;
  std::optional<long long> deferred;
  nlohmann::ordered_json to_json() const;
};

// What a read-back of one write found: its status (voucher: CONFIRMED, NEEDS_REVIEW,
// ABSENT_PROVEN, UNAVAILABLE, AMBIGUOUS, WRONG_COMPANY, INVALID_IDENTITY; master: MATCHED,
// PARTIAL_MATCH, CONFLICT, AMBIGUOUS, ABSENT_PROVEN, UNAVAILABLE, WRONG_COMPANY,
// INVALID_IDENTITY), the ids it found (empty when none) and its record as stored in the row.
struct ReadbackVerdict {
  std::string status;
  std::string master_id;
  std::string guid;
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
};

// What the voucher read-back engine is asked: the company, the whole posting identity as the
// expected intent (its `guid` and `master_id` filled from the row when the identity lacks
// them), the expected company GUID (nothing when the row never recorded one) and, when
// neither the identity nor the row holds an id Tally gave, the voucher's own identity from
// the Import the row recorded.
struct VoucherReadbackQuery {
  std::string company;
  nlohmann::ordered_json expected_intent = nlohmann::ordered_json::object();
  std::optional<std::string> expected_company_guid;
  std::optional<VoucherOwnIdentity> own_identity;
};

// What the master read-back engine is asked.
struct MasterReadbackQuery {
  std::string company;
  std::string master_type;
  std::string name;
  nlohmann::ordered_json expected_state = nlohmann::ordered_json::object();
  std::optional<std::string> expected_company_guid;
};

using VoucherReadbackSource = std::function<ReadbackVerdict(const VoucherReadbackQuery&)>;
using MasterReadbackSource = std::function<ReadbackVerdict(const MasterReadbackQuery&)>;
// A caller's own read-back: of the row and its identity map (voucher) or desired state (master).
using VoucherReadbackFn = std::function<ReadbackVerdict(const DbRow& row, const nlohmann::ordered_json& identity)>;
using MasterReadbackFn = std::function<ReadbackVerdict(const DbRow& row, const nlohmann::ordered_json& desired_state)>;

struct ReconcilerParts {
  std::shared_ptr<Database> db;  // absent: every pass counts nothing
  Clocks clocks;                 // wall for lease expiries, monotonic for the pass budget
  // The bridge's agent id, else its device id: the first part of the lease owner.
  std::function<std::string()> owner_base;
  // Whether Tally is known to be in trouble now (circuit not CLOSED, pressure cooling).
  std::function<bool()> tally_struggling;
  double pass_budget_s = 20.0;
};

class Reconciler {
 public:
  static constexpr double RECONCILE_PASS_BUDGET_S = 20.0;
  static constexpr double LEASE_S = 120;
  static constexpr int ROWS_PER_TYPE = 100;

  explicit Reconciler(ReconcilerParts parts);

  // The engines the passes read back with when the caller passes no function of its own;
  // while one is unset, each row's read-back fails (counted unresolved, nothing changed).
  void set_voucher_engine(VoucherReadbackSource engine);
  void set_master_engine(MasterReadbackSource engine);

  // One voucher pass over at most 100 unresolved POST_VOUCHER rows, oldest first. With a
  // function given, the Tally-trouble test is skipped.
  ReconcileCounts reconcile_unresolved_post_commands(const VoucherReadbackFn& readback_fn = {});
  // One master pass over at most 100 unresolved rows of each master operation.
  ReconcileCounts reconcile_unresolved_master_commands(const MasterReadbackFn& readback_fn = {});

  // "<agent or device id>:<number of this reconciler within the process>".
  std::string lease_owner() const;

 private:
  struct PassKind;
  ReconcileCounts run_pass(const PassKind& kind, const std::vector<DbRow>& rows);

  ReconcilerParts parts_;
  long long instance_number_;
  mutable std::mutex engine_mu_;
  VoucherReadbackSource voucher_engine_;
  MasterReadbackSource master_engine_;
};

}  // namespace tally_agent
