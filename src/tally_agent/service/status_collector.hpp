// The connector's only regular reader of Tally's state: every 5 s one collection (reachability,
// open companies, active company, capabilities with the period, stored posting capability)
// published as one TallyStatusRecord that other threads copy. Short caches keep the cost low;
// warm-up, a stabilising grace after a company change and a cool-down after a Tally crash hold
// the reads back; a company switch wakes the heartbeat. One per run (the orchestrator's): the
// worker thread is the only caller of collect_status and update_once; status() and
// cached_companies() may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/stop_event.hpp"
#include "tally_agent/service/tally_status_record.hpp"
#include "tally_agent/service/tally_status_source.hpp"

namespace tally_agent {

struct Config;
class TallyRuntime;

// What the collector reads of and tells the run it belongs to.
struct StatusCollectorHooks {
  // The company the heartbeat tick last saw open (nothing before the first).
  std::function<std::optional<std::string>()> last_active_company;
  // A first company context with a reporting period was read.
  std::function<void()> mark_initial_sync_complete;
  // The open company changed: the heartbeat should run at once.
  std::function<void()> company_switched;
};

class TallyStatusCollector {
 public:
  static constexpr double STATUS_INTERVAL_S = 5.0;
  static constexpr double STATUS_CACHE_S = 60.0;
  static constexpr double CRASH_COOLDOWN_S = 120.0;
  static constexpr double STABILIZE_GRACE_S = 5.0;
  static constexpr double STABILIZE_MAX_SECONDS = 15.0;
  // Collections in a row that may find no company while Tally answers and still keep the
  // company last seen (a slow company read); after them the status says no company is open.
  static constexpr int STICKY_MAX_COLLECTIONS = 3;

  // `runtime` supplies the pressure meter and the adaptive circuit; `settings` (may be null)
  // decides whether the circuit hears of an answering Tally. Both outlive the collector.
  TallyStatusCollector(std::shared_ptr<TallyStatusSource> source, TallyRuntime& runtime, const Config* settings,
                       StatusCollectorHooks hooks, Clocks clocks = {});
  TallyStatusCollector(const TallyStatusCollector&) = delete;
  TallyStatusCollector& operator=(const TallyStatusCollector&) = delete;

  // The status worker: update_once every STATUS_INTERVAL_S until `stop` is set. Never throws.
  void run_status_worker(const StopEvent& stop);
  // One worker cycle: collect, keep the sticky context (for at most STICKY_MAX_COLLECTIONS in a
  // row), publish, report a company switch.
  void update_once();
  // One collection. Never throws.
  TallyStatusRecord collect_status();

  // A copy of the published record (before the first: not reachable, no company).
  TallyStatusRecord status() const;
  // The company-list cache (empty before the first read), for the gatekeeper's foreign requests.
  std::vector<CompanyListEntry> cached_companies() const;
  // The cached capabilities of that company when younger than STATUS_CACHE_S, else nothing.
  std::optional<CompanyCapabilities> fresh_cached_caps(const std::string& company) const;

  // Whether a failure text is a Tally internal crash ("c0000005", "memory access violation",
  // "software exception", "contact tally solutions", any case); false for an empty text.
  static bool detect_tally_internal_crash(std::string_view text);
  // For each company row of the heartbeat: anything but a record becomes an empty record, and
  // a can_import_vouchers that is not a boolean becomes false. Changes `caps` and answers it.
  static nlohmann::ordered_json& sanitize_caps(nlohmann::ordered_json& caps);

 private:
  struct CompanyCache {
    double read_at = 0;  // monotonic
    std::vector<CompanyListEntry> companies;
  };
  struct CapsCache {
    std::string company;
    double read_at = 0;  // monotonic
    CompanyCapabilities caps;
  };

  std::vector<CompanyListEntry> company_list(bool warming);
  void read_capabilities(TallyStatusRecord& record, const std::string& active, bool warming);
  void start_crash_cooldown(TallyStatusRecord& record, double now);
  void note_tally_away(std::string_view reason);

  std::shared_ptr<TallyStatusSource> source_;
  TallyRuntime& runtime_;
  const Config* settings_;
  StatusCollectorHooks hooks_;
  Clocks clocks_;

  mutable std::mutex status_mu_;
  TallyStatusRecord status_;
  int sticky_collections_ = 0;  // collections in a row that kept the company last seen

  mutable std::mutex cache_mu_;
  std::optional<CompanyCache> company_cache_;
  std::optional<CapsCache> caps_cache_;

  // Collection state, touched only inside collect_status (serialised by collect_mu_).
  std::mutex collect_mu_;
  int consecutive_tally_failures_ = 0;
  std::optional<double> crash_cooldown_until_;   // epoch seconds
  std::optional<double> last_company_changed_at_;  // epoch seconds
  double stabilizing_since_ = 0;                  // epoch seconds; 0 when not stabilising
  std::optional<std::string> caps_resolved_company_;
};

}  // namespace tally_agent
