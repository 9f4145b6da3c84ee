// Runs one cloud job under the local job ledger: a job delivered again under a finished
// idempotency key is answered from the ledger; the two read-only fetches run through the
// orchestrator's callbacks inside the job's write-company scope; every write job is refused
// with nothing sent to Tally. Owned by the JobConsumer and used by its lane thread only; the
// store it borrows is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

struct Config;
class Database;

// A fetch callback: the job's payload in, a record with `success` out (on failure
// `error_code`, and `message` or `error_message`, `fix_hint`, `details`; on success optionally
// `tally_master_id`, `tally_voucher_id`, `tally_call_ms`). It may throw; that ends the job as
// an internal error.
using JobCallback = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& payload)>;

struct JobCallbacks {
  JobCallback fetch_statistics;       // FETCH_TALLY_STATISTICS
  JobCallback fetch_master_identity;  // FETCH_MASTER_IDENTITY_SET
};

inline constexpr std::string_view LEGACY_WRITE_JOB_MESSAGE =
    "Legacy write jobs are not supported: they carry no registered company identity. Nothing was sent to Tally.";

class JobExecutor {
 public:
  JobExecutor(const Config& config, std::shared_ptr<Database> db, JobCallbacks callbacks, Clocks clocks = {});

  // The job's result record. Throws (a store error) only when the duplicate check or the
  // first ledger write fails; the job is then neither run nor to be reported. `lock_lost`
  // answers, just before the action, whether the cloud rejected the job's lease.
  nlohmann::ordered_json run_job(const nlohmann::ordered_json& job, const std::function<bool()>& lock_lost = {});

 private:
  nlohmann::ordered_json run_action(const std::string& action, const nlohmann::ordered_json& payload);
  long long elapsed_ms(double started) const;

  const Config& config_;
  std::shared_ptr<Database> db_;
  JobCallbacks callbacks_;
  Clocks clocks_;
};

}  // namespace tally_agent
