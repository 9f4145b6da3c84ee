// Stale-command detection: finds journal rows stuck too long in one state and only alerts.
// It never changes, resends or deletes a row: a stuck write is settled by reconciliation or
// by a person, never by a repost from here. The classifier is pure; the alert memory (which
// repeats a finding at most once an hour and is bounded) belongs to one thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/store/db.hpp"

namespace tally_agent {

struct Config;

// Seconds a row may stay in each category before it is stale.
const std::map<std::string, double, std::less<>>& STALE_THRESHOLDS();
inline constexpr double STALE_REPEAT_S = 3600;
inline constexpr std::size_t STALE_MEMORY_LIMIT = 5000;
inline constexpr int STALE_SCAN_LIMIT = 2000;

struct StaleFinding {
  std::string command_id;
  std::string operation_type;
  std::string state;
  std::string category;
  double age_seconds = 0;  // one decimal
  std::string reference_ts;
  std::string action = "ALERT_ONLY";
  nlohmann::ordered_json to_json() const;
};

// STALE_DETECTION_ENABLED when set, else the settings field (default on).
bool stale_detection_enabled(const Config* config);

// ISO 8601 text to epoch seconds: "Z" or an offset as given, no offset as the PC's local
// time; nothing when it does not parse.
std::optional<double> parse_journal_time(std::string_view text);

// Rows with the journal's columns (command_id, operation_type, state, cloud_acknowledged and
// the state times). A row whose reference time is missing, unreadable or in the future is
// skipped.
std::vector<StaleFinding> classify_stale_commands(const std::vector<DbRow>& rows, double now_epoch,
                                                  const std::map<std::string, double, std::less<>>& thresholds =
                                                      STALE_THRESHOLDS());

// The rows a scan looks at: not FAILED_BEFORE_DISPATCH, and not COMPLETED or not yet
// acknowledged, at most `limit`, read under the store's lock. Throws the store's errors.
std::vector<DbRow> read_stale_scan_rows(Database& db, int limit = STALE_SCAN_LIMIT);

// Which findings were alerted lately: a key is alerted again only after STALE_REPEAT_S
// (monotonic); past STALE_MEMORY_LIMIT keys the memory starts afresh.
class StaleAlertMemory {
 public:
  // True when the finding should be logged now (and notes it).
  bool should_alert(const StaleFinding& finding, double monotonic_now);
  std::size_t size() const { return last_alert_.size(); }

 private:
  std::unordered_map<std::string, double> last_alert_;
};

}  // namespace tally_agent
