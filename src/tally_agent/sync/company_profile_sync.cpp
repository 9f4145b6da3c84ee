/*
 * Reads the active company's profile from Tally and uploads it to the cloud on a worker thread.
 * trigger_sync() decides whether a run may start, and run_worker() does the work and records
 * success. Both sides meet in one shared State, whose atomics carry the time of the last success
 * back to the throttle.
 */
#include "tally_agent/sync/company_profile_sync.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_company_profile.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

}  // namespace

CompanyProfileSync::CompanyProfileSync(std::shared_ptr<TallyClient> tally, std::shared_ptr<CloudClient> cloud,
                                       Clocks clocks)
    : state_(std::make_shared<State>()) {
  state_->tally = std::move(tally);
  state_->cloud = std::move(cloud);
  state_->clocks = std::move(clocks);
}

bool CompanyProfileSync::trigger_sync(bool force) {
  // The worker's lambda keeps its own reference to the state, so the clients and clocks stay alive
  // for as long as the run needs them.
  const std::shared_ptr<State> state = state_;
  return worker_.trigger([] { logger().debug("CompanyProfileSync: Sync already in progress."); },
                         [&] {
                           // The last success time starts at 0, so with epoch seconds the first
                           // unforced call passes; after a success at 1000, one at 1299 is refused
                           // and one at 1300 passes.
                           if (force || state->clocks.wall->now() - state->last_sync_time.load() >= THROTTLE_S) {
                             return true;
                           }
                           logger().debug("CompanyProfileSync: Throttled.");
                           return false;
                         },
                         [state] { run_worker(*state); });
}

void CompanyProfileSync::run_worker(State& s) {
  try {
    const std::optional<std::string> company = TallyCompanies(*s.tally).get_active_company();
    if (!company) return;
    logger().info("CompanyProfileSync: Starting profile extraction for '%s'", *company);
    // Tally not answering still gives the fallback profile (names only, marked by its
    // `source`), which is uploaded all the same.
    const CompanyProfile profile = TallyCompanyProfile(*s.tally).get_company_profile(*company);
    if (!profile.is_object() || profile.empty()) return;
    if (s.cloud->sync_company_profile(profile)) {
      logger().info("CompanyProfileSync: Successfully uploaded profile for '%s'", *company);
      // The time moves on success alone: with no company open, an empty profile or a failed
      // upload, the next trigger is not throttled by this run.
      s.last_sync_time.store(s.clocks.wall->now());
      s.initial_sync_done.store(true);
    } else {
      logger().warning("CompanyProfileSync: Failed to upload profile for '%s'", *company);
    }
  } catch (...) {
    logger().error("CompanyProfileSync: Unexpected error: %s", exception_text(std::current_exception()));
  }
}

}  // namespace tally_agent
