// One master sync run on the `master-sync` thread: guard, active company, change counter,
// cooling, governor check, the group probe and the uploads in their fixed order.
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/foundation/boot_diagnostics.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/json_truth.hpp"
#include "tally_agent/sync/master_sync.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_masters.hpp"

namespace tally_agent {

namespace {

using ordered_json = nlohmann::ordered_json;
using Records = std::vector<MasterRecord>;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

constexpr const char* kThread = "master-sync";

// The kinds after the groups, in upload order: cloud master type, log label, Tally read.
struct Kind {
  const char* master_type;
  const char* label;
  // A pointer to member lets one loop perform every read, which requires all of them to share this
  // signature.
  Records (TallyMasters::*read)(const std::string&);
};
// Groups are left out because run_worker reads them first, as the probe that shows whether Tally
// can stand the rest. Array order is upload order.
constexpr Kind kLaterKinds[] = {
    {"stock_groups", "stock groups", &TallyMasters::get_stock_groups},
    {"ledgers", "ledgers", &TallyMasters::get_ledgers},
    {"units", "units", &TallyMasters::get_units},
    {"stock_items", "stock items", &TallyMasters::get_stock_items},
    {"godowns", "godowns", &TallyMasters::get_godowns},
    {"voucher_types", "voucher types", &TallyMasters::get_voucher_types},
    {"currencies", "currencies", &TallyMasters::get_currencies},
};

// A missing key, a null and a non-string value all give nothing. Callers turn a missing name into
// "" but pass a missing guid or unit on as absent.
std::optional<std::string> text_at(const MasterRecord& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON boolean true counts; a text such as "true" or a number 1 gives false.
bool is_true(const MasterRecord& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

void cache_units(Database& db, const std::string& company, const Records& units) {
  std::vector<UnitRecord> rows;
  rows.reserve(units.size());
  for (const auto& unit : units) {
    rows.push_back(UnitRecord{text_at(unit, "name").value_or(""), is_true(unit, "is_simple"), text_at(unit, "guid")});
  }
  // A store error is logged and goes no further, so the kinds that follow are still read and
  // uploaded.
  try {
    db.upsert_units(company, rows);
    logger().debug("MasterSync: Cached %d units locally", rows.size());
  } catch (const std::exception& error) {
    logger().error("MasterSync: Local unit cache failed: %s", error.what());
  }
}

void cache_stock_items(Database& db, const std::string& company, const Records& items) {
  std::vector<StockItemRecord> rows;
  rows.reserve(items.size());
  for (const auto& item : items) {
    rows.push_back(StockItemRecord{text_at(item, "name").value_or(""), text_at(item, "unit"), text_at(item, "guid")});
  }
  try {
    db.upsert_stock_items(company, rows);
    logger().info("MasterSync: Cached %d stock items locally", rows.size());
  } catch (const std::exception& error) {
    logger().error("MasterSync: Local item cache failed: %s", error.what());
  }
}

// One kind's upload; a failure is remembered so the run does not count as complete.
void upload(CloudClient& cloud, const std::string& company, const char* master_type, const char* label,
            const Records& items, std::vector<std::string>& failed) {
  ordered_json batch = {{"company", company}, {"master_type", master_type}, {"items", items}};
  // Only a false answer is remembered in failed. An exception is not caught here; it leaves the
  // loop and ends the run in run_worker's catch.
  if (cloud.sync_master_batch(batch)) {
    logger().info("MasterSync: Synced %d %s", items.size(), label);
    return;
  }
  failed.emplace_back(master_type);
  logger().warning("MasterSync: Upload of %d %s failed", items.size(), label);
}

// The governor's word before the first Tally read; false ends the run.
bool governor_allows(CloudClient& cloud, const std::string& company) {
  diag::boot_trace("MASTER_WORKER_GOVERNOR_CHECK_START", "cloud call");
  diag::thread_health(kThread, "GOVERNOR_CHECK_START");
  ordered_json report;
  try {
    // An exception counts as a refusal, so no heavy read happens without the governor's answer.
    report = cloud.run_governor_check(company);
  } catch (const std::exception& error) {
    diag::boot_trace("MASTER_WORKER_GOVERNOR_CHECK_EXCEPTION", utf8_prefix(error.what(), 150));
    logger().warning("MasterSync: Governor check failed: %s", error.what());
    diag::boot_trace("MASTER_SYNC_SKIPPED_GOVERNOR_UNAVAILABLE");
    logger().warning("MasterSync: governor unavailable \u2014 fail-closed, skipping heavy master sync this cycle");
    return false;
  }
  diag::boot_trace("MASTER_WORKER_GOVERNOR_CHECK_OK");
  // A report that is not an object carries no blocks to look up, so the run goes on.
  if (!report.is_object()) return true;
  // The key being present is not enough to stop the run; its value must also count as true.
  if (const auto blocks = report.find("hard_blocks"); blocks != report.end() && json_truthy(*blocks)) {
    logger().warning("MasterSync: Governor hard blocks found! Sync aborted: %s", *blocks);
    return false;
  }
  // Repairs are only logged and do not hold up the run.
  if (const auto actions = report.find("actions_taken"); actions != report.end() && json_truthy(*actions)) {
    logger().info("MasterSync: Governor performed repairs: %s", *actions);
  }
  return true;
}

}  // namespace

// Each check can end the run early, and cheaper checks come before the full reads. A forced run
// skips the unchanged-counter and cooling checks, but still obeys the guard and the governor. Of
// the early exits only the unchanged one stores last_sync_time; after the others the throttle does
// not hold back the next trigger on their account.
void MasterSync::run_worker(State& s, bool forced) {
  try {
    diag::boot_trace("MASTER_WORKER_ENTERED");
    diag::thread_health(kThread, "ENTERED_WORKER");
    const double started = s.clocks.monotonic->now();

    // Asked before any Tally call, so a suspended sync does not even query the active company.
    if (const auto [may_run, why] = s.guard.should_run(); !may_run) {
      diag::boot_trace("MASTER_SYNC_SUSPENDED", why);
      logger().warning("MasterSync: %s \u2014 skipping to protect Tally", why);
      return;
    }

    diag::boot_trace("MASTER_WORKER_GET_ACTIVE_COMPANY_START");
    const std::optional<std::string> active = TallyCompanies(*s.tally).get_active_company();
    diag::boot_trace("MASTER_WORKER_GET_ACTIVE_COMPANY_OK", active.value_or("None"));
    if (!active) {
      diag::boot_trace("MASTER_WORKER_SKIPPED_NO_COMPANY");
      logger().warning("MasterSync: No active company found, cannot sync masters.");
      return;
    }
    const std::string& company = *active;
    TallyMasters masters(*s.tally);

    // Stays empty when the read throws. Then the unchanged check fails, the masters are read in
    // full, and no counter is recorded at the end.
    std::optional<std::int64_t> counter;
    try {
      counter = masters.get_master_alter_id(company);
    } catch (const std::exception& error) {
      logger().info("MasterSync: change counter unavailable (%s) - reading in full", error.what());
    }
    if (!forced && counter_unchanged(s, company, counter, s.clocks.monotonic->now())) {
      // Counts as a sync for the throttle, although nothing was uploaded.
      s.last_sync_time.store(s.clocks.wall->now());
      logger().info("MasterSync: masters unchanged for '%s' (Tally change counter %s) - no re-read", company,
                    *counter);
      return;
    }
    // Tested after the counter, so a slow Tally still gets the cheap "unchanged" answer and only
    // the full re-read is put off.
    if (!forced && s.tally->runtime().pressure.cooling()) {
      logger().info("MasterSync: Tally is slow - the full re-read waits %ds", s.tally->runtime().pressure.seconds_left());
      return;
    }

    logger().info("MasterSync: Starting full master sync for '%s'", company);
    if (!governor_allows(*s.cloud, company)) return;

    diag::boot_trace("MASTER_WORKER_FIRST_TALLY_CALL", "get_groups \u2014 first Tally read in master sync");
    diag::thread_health(kThread, "FIRST_TALLY_CALL");
    const Records groups = masters.get_groups(company);
    // An empty list is taken as a failed read, not as a company without groups. MasterSync sets
    // the threshold to 1, so from the start values the first empty answer suspends for 1800 s and
    // the next one, after that, for 3600 s. An exception from get_groups goes to the catch below
    // and is not counted by the guard.
    if (groups.empty()) {
      s.guard.record_fail();
      const std::string status = s.guard.status();
      diag::boot_trace("MASTER_SYNC_GROUPS_FAIL", status);
      logger().warning("MasterSync: get_groups returned nothing \u2014 likely a Tally crash; guarded (%s)", status);
      return;
    }
    // Recorded before the uploads because the guard judges Tally alone; a failed upload must not
    // suspend reading.
    s.guard.record_ok();

    std::vector<std::string> failed;
    upload(*s.cloud, company, "groups", "groups", groups, failed);
    for (const Kind& kind : kLaterKinds) {
      const Records items = (masters.*kind.read)(company);
      // An empty kind is neither uploaded nor cached and does not count as failed, so it cannot
      // make the run incomplete.
      if (items.empty()) continue;
      upload(*s.cloud, company, kind.master_type, kind.label, items, failed);
      // Caching follows the upload whatever its outcome, so the local caches are refreshed even
      // when the cloud refused the batch.
      if (!s.db) continue;
      // The read pointer identifies the kind, so replacing a getter in kLaterKinds means changing
      // the matching test here too.
      if (kind.read == &TallyMasters::get_units) cache_units(*s.db, company, items);
      if (kind.read == &TallyMasters::get_stock_items) cache_stock_items(*s.db, company, items);
    }

    const long long elapsed = static_cast<long long>(s.clocks.monotonic->now() - started);
    // Spaces the next attempt by the heartbeat's master interval either way.
    s.last_sync_time.store(s.clocks.wall->now());
    // Held to the end of the block because masters_unchanged may read last_full_reads from another
    // thread.
    std::lock_guard<std::mutex> lock(s.reads_mu);
    if (!failed.empty()) {
      // Nothing vouches for the cloud's copy now: the next run reads every kind again.
      s.last_full_reads.erase(company);
      logger().warning("MasterSync: Full sync for '%s' finished in %ds with failed uploads %s - the next run reads "
                       "the masters again",
                       company, elapsed, failed);
      return;
    }
    logger().info("MasterSync: Full sync completed for '%s' in %ds", company, elapsed);
    // The counter was taken before the lists were read, so an edit made during the run is not
    // lost. If it was 500 at the start and an edit raises it to 501, 500 is recorded, and the next
    // run sees 501 and reads again. The age, however, starts at the end of the read.
    if (counter) s.last_full_reads[company] = {*counter, s.clocks.monotonic->now()};
    // Reached only when no upload failed; later failures do not clear it.
    s.initial_sync_done.store(true);
  } catch (...) {
    logger().error("MasterSync: Unexpected error during sync: %s", exception_text(std::current_exception()));
  }
}

}  // namespace tally_agent
