/*
 * Decides when a voucher sync run may start, notices when a running one has stalled, and guards
 * the status others read. trigger_sync() hands the worker a stall check, a start gate and the run
 * itself; the run holds a shared pointer to this object. Cancelling is cooperative: stop() and the
 * stall check set flags that the run must notice. Status, progress and the chosen period sit under
 * one mutex, held only for short copies or updates.
 */
#include "tally_agent/sync/voucher_sync.hpp"

#include <algorithm>
#include <exception>

#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/boot_diagnostics.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/voucher_sync_records.hpp"
#include "tally_agent/tally/governance/sync_telemetry.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

std::filesystem::path marker_file(const VoucherSyncOptions& options, const Database& db) {
  // The self-audit file is placed from this path too, so moving the marker file by option moves
  // the audit times with it unless they have a path of their own.
  return options.empty_types_file ? *options.empty_types_file : EmptyTypeMarkers::beside_store(db.db_p());
}

}  // namespace

std::shared_ptr<VoucherSync> VoucherSync::create(const Config& config, std::shared_ptr<TallyClient> tally,
                                                 std::shared_ptr<CloudClient> cloud, std::shared_ptr<Database> db,
                                                 VoucherSyncOptions options) {
  // Built by make_shared because trigger_sync() calls shared_from_this(), which needs an existing
  // shared owner.
  return std::make_shared<VoucherSync>(Passkey(), config, std::move(tally), std::move(cloud), std::move(db),
                                       std::move(options));
}

// Members initialise in the order the class declares them: the owning pointers come first because
// the references are bound through them, and the Tally helpers and stores then use those
// references. None of the three pointers may be null.
VoucherSync::VoucherSync(Passkey, const Config& config, std::shared_ptr<TallyClient> tally,
                         std::shared_ptr<CloudClient> cloud, std::shared_ptr<Database> db, VoucherSyncOptions options)
    : config_(config),
      tally_owner_(std::move(tally)),
      cloud_owner_(std::move(cloud)),
      db_owner_(std::move(db)),
      tally_(*tally_owner_),
      cloud_(*cloud_owner_),
      db_(*db_owner_),
      clocks_(std::move(options.clocks)),
      telemetry_(options.telemetry ? *options.telemetry : default_sync_telemetry()),
      vouchers_(tally_, &telemetry_),
      companies_(tally_),
      masters_(tally_),
      progress_(voucher_sync_records::initial_progress()),
      empty_markers_(marker_file(options, db_)),
      type_state_(db_),
      self_audit_file_(options.self_audit_file ? *options.self_audit_file
                                               : SelfAuditTimes::beside_markers(marker_file(options, db_))) {}

// A run holds this object, so the last owner is never a live run: nothing to wait for.
VoucherSync::~VoucherSync() { stop(); }

void VoucherSync::stop() {
  // Nothing here clears this flag again, so later triggers are refused; cancel_ alone would not
  // do, as the start gate resets it for each run.
  stopping_ = true;
  cancel_ = true;
  clocks_.sleeper->wake();
}

void VoucherSync::trigger_sync(bool force) {
  try {
    // The first callback looks after a run that is still alive, the second decides whether a new
    // one may start, and the third is its body. The captured shared pointer keeps this object
    // alive until the body returns.
    worker_.trigger([this] { stalled_check(); },
                    [this, force] {
                      // Comes before the throttle, so even a forced trigger cannot start a run
                      // after stop().
                      if (stopping_) return false;
                      {
                        std::lock_guard<std::mutex> lock(status_mu_);
                        // After a success at 1000 s, an unforced trigger at 1299 s is refused and
                        // one at 1300 s passes. Without any success yet there is no throttle.
                        if (!force && last_sync_at_ && clocks_.wall->now() - last_sync_time_ < THROTTLE_S) return false;
                      }
                      try {
                        // A store found corrupt is rebuilt here; the run then starts from scratch.
                        db_.ensure_healthy();
                      } catch (const std::exception& e) {
                        // A failed health check is only logged; the run still starts.
                        logger().warning("VoucherSync: db ensure_healthy failed (continuing): %s", e.what());
                      }
                      // Clears what a stall check may have set during the previous run, which
                      // would otherwise cancel this one.
                      cancel_ = false;
                      std::lock_guard<std::mutex> lock(status_mu_);
                      run_start_wall_ = clocks_.wall->now();
                      return true;
                    },
                    [self = shared_from_this()] { self->run(); });
  } catch (const std::exception& e) {
    logger().error("VoucherSync: trigger failed: %s", e.what());
  }
}

std::optional<VoucherSync::StallAges> VoucherSync::stall_ages() const {
  std::optional<double> start_wall;
  std::optional<double> ack;
  std::optional<std::thread::id> thread;
  {
    // Copied out so the lock is free before the clocks and the telemetry are asked.
    std::lock_guard<std::mutex> lock(status_mu_);
    start_wall = run_start_wall_;
    ack = last_ack_progress_;
    thread = worker_thread_;
  }
  if (!start_wall) return std::nullopt;
  const double now = clocks_.monotonic->now();
  // The run start is stored as wall time and moved onto the monotonic scale here: started 100 s
  // ago at monotonic 5000 gives 4900. The clamp keeps a wall clock that was set back from putting
  // the start in the future.
  const double start_mono = now - std::max(0.0, clocks_.wall->now() - *start_wall);
  // Acknowledged progress outlives a run, so a mark older than this run's start must not count
  // against it; the later of the two wins.
  const double progress_mark = ack ? std::max(start_mono, *ack) : start_mono;
  double live_mark = progress_mark;
  try {
    if (thread) {
      // A Tally answer moves only the live mark, so a run that keeps reading but gets nothing
      // acknowledged still ages on the other measure.
      if (const auto answered = telemetry_.last_answer_at(*thread)) live_mark = std::max(live_mark, *answered);
    }
  } catch (const std::exception&) {
    // The stall check works without the answer times.
  }
  // With now 5000, start 1000, acknowledgement 2000 and last answer 4700, idle is 300 and no_ack
  // is 3000.
  return StallAges{now - live_mark, now - progress_mark};
}

bool VoucherSync::stalled_check() {
  const auto ages = stall_ages();
  if (!ages) return false;
  const double idle_age = ages->idle;
  const double no_ack_age = ages->no_ack;
  // Either limit alone is enough: idle 300 s with no_ack 3700 s is a stall although Tally still
  // answers.
  if (idle_age < HARD_DEADLINE_S && no_ack_age < NO_PROGRESS_S) return false;
  logger().error(
      "VoucherSync: sync thread STALLED (no Tally answer for %.0fs, limit %.0fs; no acknowledged progress for %.0fs, "
      "limit %.0fs) — cancellation requested; refusing to start a second sync worker while the first is alive",
      idle_age, HARD_DEADLINE_S, no_ack_age, NO_PROGRESS_S);
  // Only asks the run to end. The thread is not killed, and no second one starts beside it.
  cancel_ = true;
  set_status("recovery_pending");
  return true;
}

void VoucherSync::set_backend_period(const std::optional<std::string>& period_from,
                                     const std::optional<std::string>& period_to) {
  const auto from = parse_sync_date(period_from.value_or(""));
  const auto to = parse_sync_date(period_to.value_or(""));
  std::lock_guard<std::mutex> lock(status_mu_);
  // A single day, with both bounds equal, is valid. The dates are stored in ISO form whatever
  // accepted form they came in.
  if (from && to && std::chrono::sys_days(*from) <= std::chrono::sys_days(*to)) {
    backend_period_ = {iso_date(*from), iso_date(*to)};
  } else {
    backend_period_ = {};
  }
}

PeriodBounds VoucherSync::backend_period() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  return backend_period_;
}

void VoucherSync::mark_acknowledged_progress() {
  const double now = clocks_.monotonic->now();
  std::lock_guard<std::mutex> lock(status_mu_);
  last_ack_progress_ = now;
}

void VoucherSync::set_status(const std::string& status) {
  std::lock_guard<std::mutex> lock(status_mu_);
  last_sync_status_ = status;
}

void VoucherSync::update_diagnostic(const nlohmann::ordered_json& patch) {
  // The merge runs while status_mu_ is held, and that mutex is not recursive, so code passed to
  // with_progress() must not call the status methods or set_status().
  with_progress([&](nlohmann::ordered_json& p) { voucher_sync_records::merge_diagnostic(p, patch); });
}

std::string VoucherSync::local_now() const { return diag::marker_time(clocks_.wall->now()); }

std::string VoucherSync::today() const { return time_format::local_strftime("%Y-%m-%d", clocks_.wall->now()); }

VoucherSyncStatus VoucherSync::status() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  // All six values are copied under one lock and so belong together; two separate getter calls may
  // straddle a change by the worker.
  return {last_sync_status_, last_sync_at_, last_error_, progress_, last_sync_time_, initial_sync_done_};
}

std::string VoucherSync::last_sync_status() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  return last_sync_status_;
}

std::optional<std::string> VoucherSync::last_sync_at() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  return last_sync_at_;
}

std::optional<std::string> VoucherSync::last_error() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  return last_error_;
}

nlohmann::ordered_json VoucherSync::sync_progress() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  return progress_;
}

double VoucherSync::last_sync_time() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  return last_sync_time_;
}

bool VoucherSync::initial_sync_done() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  return initial_sync_done_;
}

double VoucherSync::server_backoff_seconds(double call_s) {
  // Written as a negation so that a NaN duration also gives no pause. A call of 10 s gives 0, one
  // of 25 s gives 25 and one of 300 s is capped at 120.
  if (!(call_s > UPLOAD_SLOW_S)) return 0.0;
  return std::min(UPLOAD_PAUSE_MAX_S, call_s);
}

}  // namespace tally_agent
