/*
 * Holds the last company profile read from Tally and hands out copies of it. A trigger stamps the
 * time and starts a worker, which fetches the profile without the lock, adds a GUID if exactly one
 * can be resolved, and then swaps the result in under the lock. Worker and cache share one State
 * object, so a refresh still running when the cache is destroyed has valid data to work on.
 */
#include "tally_agent/service/company_profile_cache.hpp"

#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/sync/company_fingerprint.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_company_profile.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// Answers null for a missing key or a non-object, so the log line below can name fields the
// profile may lack.
ordered_json member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? ordered_json(nullptr) : *it;
}

}  // namespace

CompanyProfileCache::CompanyProfileCache(std::shared_ptr<TallyClient> tally, Clocks clocks)
    : state_(std::make_shared<State>()) {
  state_->tally = std::move(tally);
  state_->clocks = std::move(clocks);
}

bool CompanyProfileCache::trigger_refresh(const std::string& company) {
  const std::string name = trim_text(company);
  if (name.empty()) return false;
  // The worker's function captures this pointer and the name by value, never `this`, because it
  // can outlive the cache.
  std::shared_ptr<State> state = state_;
  return worker_.trigger(
      [] {},
      [&] {
        logger().info("CompanyProfile: Queue refresh for '%s'", name);
        std::lock_guard<std::mutex> lock(state->mu);
        // Stamped when the refresh is queued, so last_refresh_time() moves even if the fetch then
        // fails.
        state->refreshed_at = state->clocks.wall->now();
        return true;
      },
      [state, name] { refresh(*state, name); });
}

void CompanyProfileCache::refresh(State& state, const std::string& company) {
  try {
    logger().info("CompanyProfile: Fetching from Tally for '%s'", company);
    ordered_json profile = TallyCompanyProfile(*state.tally).get_company_profile(company);
    // An empty answer keeps the previous profile.
    if (!profile.is_object() || profile.empty()) return;
    // Drops a GUID that came with the profile, so the one resolved below is the only one that can
    // be reported.
    profile.erase("company_guid");
    // Every open company with its GUID, two of one name included (the plain company list
    // keeps only the first of a name), so a name two open companies share gets no GUID.
    if (const std::optional<LoadedCompanies> open = state.tally->read_loaded_companies()) {
      if (const auto guid = resolve_company_guid(*open, company)) {
        profile["company_guid"] = *guid;
      } else {
        logger().warning(
            "CompanyProfile: no single open company named %r carries a GUID (%d listed) - no identity will be "
            "reported until one does",
            company, open->size());
      }
    } else {
      logger().warning("CompanyProfile: GUID lookup failed company=%r err=%s", company,
                       "the open companies could not be read");
    }
    {
      // Taken after the Tally calls so that readers do not wait for them. Profile and company
      // change under one lock; otherwise snapshot() could pair one company's name with another's
      // data.
      std::lock_guard<std::mutex> lock(state.mu);
      state.profile = profile;
      state.company = company;
      state.refreshed_at = state.clocks.wall->now();
    }
    logger().info("CompanyProfile: Refreshed company='%s' mailing_name=%r email=%r phone=%r mobile=%r guid=%r",
                  company, member(profile, "mailing_name"), member(profile, "email"), member(profile, "phone"),
                  member(profile, "mobile"), member(profile, "company_guid"));
  } catch (...) {
    // The cached profile stays as it was, and the time keeps the stamp set at queueing.
    logger().warning("CompanyProfile: refresh failed company='%s' err=%s", company,
                     exception_text(std::current_exception()));
  }
}

ordered_json CompanyProfileCache::snapshot(const std::optional<std::string>& company) const {
  // An absent or blank company means no filter: the cached profile is returned whichever company
  // it belongs to.
  const std::string asked = company ? trim_text(*company) : std::string();
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->profile.empty()) return ordered_json::object();
  // An exact, case-sensitive comparison; the stored name was trimmed by trigger_refresh, so the
  // asked one is trimmed too.
  if (!asked.empty() && !state_->company.empty() && asked != state_->company) return ordered_json::object();
  return state_->profile;
}

bool CompanyProfileCache::empty() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->profile.empty();
}

double CompanyProfileCache::last_refresh_time() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->refreshed_at;
}

}  // namespace tally_agent
