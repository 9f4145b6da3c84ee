/*
 * Finds journal rows that have stayed too long in one state and decides which of them to log
 * again. Rows are read under the store's lock, then classified without it: state gives a category,
 * the category gives a threshold and a time column, and the age decides. The alert memory then
 * holds back repeats, so its caller must pass a monotonic clock there and epoch seconds to the
 * classifier.
 */
#include "tally_agent/bridge/connector_stale.hpp"

#include <cmath>
#include <ctime>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/configuration.hpp"

namespace tally_agent {

namespace {

// Whether an ISO text carries its own offset ("Z", "+HH:MM", "-HH:MM" after the time).
bool has_offset(std::string_view text) {
  // The sign is looked for only from the "T" or space onward, since the hyphens of the date would
  // otherwise pass for an offset: "2024-05-01T10:00:00" has none, "2024-05-01T10:00:00+05:30" has
  // one.
  if (text.empty()) return false;
  if (text.back() == 'Z' || text.back() == 'z') return true;
  const auto t = text.find_first_of("T ");
  if (t == std::string_view::npos) return false;
  return text.find_first_of("+-", t) != std::string_view::npos;
}

// Picks the time at which the row entered its category. A blank column counts as missing, so a
// completed row with a blank completed_at falls back to updated_at; the other categories with
// their own column have no fallback.
std::optional<std::string> reference_column(const DbRow& row, std::string_view category) {
  const auto column = [&](std::string_view name) -> std::optional<std::string> {
    auto v = row.text(name);
    if (v && trim_text(*v).empty()) return std::nullopt;
    return v;
  };
  if (category == "PREPARED") return column("created_at");
  if (category == "DISPATCHED") return column("dispatched_at");
  if (category == "RESPONSE_RECEIVED") return column("response_received_at");
  if (category == "COMPLETED_UNACKED") {
    auto completed = column("completed_at");
    return completed ? completed : column("updated_at");
  }
  return column("updated_at");
}

}  // namespace

const std::map<std::string, double, std::less<>>& STALE_THRESHOLDS() {
  static const std::map<std::string, double, std::less<>> thresholds = {
      {"PREPARED", 300},  {"DISPATCHED", 300},       {"RESPONSE_RECEIVED", 300},
      {"VERIFYING", 600}, {"OUTCOME_UNKNOWN", 900}, {"COMPLETED_UNACKED", 900}};
  return thresholds;
}

nlohmann::ordered_json StaleFinding::to_json() const {
  return {{"command_id", command_id}, {"operation_type", operation_type}, {"state", state},
          {"category", category},     {"age_seconds", age_seconds},       {"reference_ts", reference_ts},
          {"action", action}};
}

bool stale_detection_enabled(const Config* config) {
  // Without settings the environment switch alone decides, and it defaults to on.
  if (config == nullptr) return env::enabled("STALE_DETECTION_ENABLED", true);
  return config->switch_enabled("stale_detection_enabled");
}

std::optional<double> parse_journal_time(std::string_view raw) {
  const std::string text = trim_text(raw);
  const auto parsed = time_format::parse_iso(text);
  if (!parsed || has_offset(text)) return parsed;
  // Read as UTC above; the same wall-clock reading in the PC's zone instead.
  const double whole = std::floor(*parsed);
  // gmtime_r undoes the UTC reading to recover the written clock fields, and mktime reads them
  // again as local time. On a PC at UTC+05:30, "10:00:00" becomes 04:30 UTC.
  const std::time_t as_utc = static_cast<std::time_t>(whole);
  std::tm fields{};
  if (::gmtime_r(&as_utc, &fields) == nullptr) return std::nullopt;
  // A negative value lets mktime work out whether daylight saving applied on that date.
  fields.tm_isdst = -1;
  const std::time_t local = std::mktime(&fields);
  if (local == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime handles whole seconds only, so the fraction split off by floor is added back.
  return static_cast<double>(local) + (*parsed - whole);
}

std::vector<StaleFinding> classify_stale_commands(const std::vector<DbRow>& rows, double now_epoch,
                                                  const std::map<std::string, double, std::less<>>& thresholds) {
  std::vector<StaleFinding> findings;
  for (const DbRow& row : rows) {
    const std::string state = row.text("state").value_or("");
    std::string category;
    if (state == journal_state::kCompleted) {
      // A missing flag counts as 0, that is, not acknowledged.
      if (row.integer("cloud_acknowledged").value_or(0) != 0) continue;
      category = "COMPLETED_UNACKED";
    } else {
      category = state;
    }
    const auto threshold = thresholds.find(category);
    // A state with no threshold is never stale; leaving a category out of the map switches it off.
    if (threshold == thresholds.end()) continue;
    const auto reference = reference_column(row, category);
    if (!reference) continue;
    const auto at = parse_journal_time(*reference);
    if (!at) continue;
    const double age = now_epoch - *at;
    // Reaching the threshold is enough: a PREPARED row is reported at 300 s. The unrounded age is
    // compared, so 299.96 s is not stale although it would round to 300.0.
    if (age < 0 || age < threshold->second) continue;
    StaleFinding f;
    f.command_id = row.text("command_id").value_or("");
    f.operation_type = row.text("operation_type").value_or("");
    f.state = state;
    f.category = category;
    f.age_seconds = std::round(age * 10.0) / 10.0;
    f.reference_ts = *reference;
    findings.push_back(std::move(f));
  }
  return findings;
}

std::vector<DbRow> read_stale_scan_rows(Database& db, int limit) {
  // Held until the function returns, so the lock covers the whole query.
  auto held = db.lock();
  return db.query(
      "SELECT command_id, operation_type, state, cloud_acknowledged, created_at, dispatched_at, "
      "response_received_at, updated_at, completed_at FROM command_journal "
      "WHERE state != 'FAILED_BEFORE_DISPATCH' AND (state != 'COMPLETED' OR cloud_acknowledged = 0) LIMIT ?",
      {limit});
}

bool StaleAlertMemory::should_alert(const StaleFinding& finding, double monotonic_now) {
  // The separator keeps neighbouring fields from running together. State and category are part of
  // the key, so a command that moves to another stale state alerts at once.
  const std::string key = finding.command_id + '\x1f' + finding.state + '\x1f' + finding.category;
  const auto it = last_alert_.find(key);
  // A held-back repeat does not renew the time: after an alert at 1000, 4599 is silent and 4600
  // alerts again.
  if (it != last_alert_.end() && monotonic_now - it->second < STALE_REPEAT_S) return false;
  if (last_alert_.size() > STALE_MEMORY_LIMIT) last_alert_.clear();
  last_alert_[key] = monotonic_now;
  return true;
}

}  // namespace tally_agent
