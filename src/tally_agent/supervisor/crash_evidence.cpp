/*
 * Turns new files in a dump folder into crash counts, evidence records and a safe-mode verdict.
 * CrashWatcher needs a starting point, from baseline, carry_on or the first scan that can list the
 * folder; each later scan compares the listing with the known and reported names, checks the disk,
 * and either collects evidence or records that collection was skipped. The crash times and the
 * storage flag that scan leaves behind feed must_enter_safe_mode, health_fields and window. The
 * free functions list dumps, measure the volume and delete reviewed dumps.
 */
#include "tally_agent/supervisor/crash_evidence.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include "platform/crash_dumps.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/file_times.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"

namespace tally_agent::supervisor {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using json_text::or_null;

// The suffix must come last, so "a.dmp.evidence.json" and "a.dmp.reviewed" are not taken for
// dumps. The length test keeps the subtraction from wrapping on names shorter than four
// characters.
bool is_dump_name(const std::string& name) {
  return name.size() >= 4 && ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".dmp";
}

bool starts_ends(const std::string& name, std::string_view prefix, std::string_view suffix) {
  // Requiring room for both parts stops prefix and suffix from matching the same characters, and
  // keeps the subtraction below from wrapping.
  return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Regular files of `folder` whose names match, in name order; a folder that cannot be read gives none.
std::vector<fs::path> files_named(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (starts_ends(name, prefix, suffix) && it->is_regular_file(ec)) out.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the result repeatable, which also settles the
  // order of events with equal timestamps in recent_events.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

fs::path default_dump_dir() { return platform::default_crash_dump_folder(); }

ordered_json DiskCheck::to_json() const {
  ordered_json out = ordered_json::object();
  out["ok"] = ok;
  out["free_bytes"] = or_null(free_bytes);
  out["required_bytes"] = required_bytes;
  out["total_bytes"] = or_null(total_bytes);
  out["reason"] = or_null(reason);
  return out;
}

DiskProbe system_disk_probe() {
  return [](const fs::path& path, std::string* error) { return platform::disk_space(path, error); };
}

DiskCheck disk_guard(const fs::path& path, const DiskProbe& probe) {
  std::error_code ec;
  fs::path volume = path;
  // A dump folder that does not exist yet is measured through its parent, so the check still works
  // before the first dump is written.
  if (!fs::is_directory(path, ec)) {
    volume = path.parent_path();
    if (volume.empty()) volume = ".";
  }
  DiskCheck check;
  std::string error;
  std::optional<platform::DiskSpace> space;
  // A missing probe, a failing probe and a throwing probe all end in the same unreadable result,
  // where ok keeps its default of false. An unknown amount of free space therefore blocks
  // collection just as a full disk does.
  try {
    space = probe ? probe(volume, &error) : std::nullopt;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!space) {
    check.reason = "DISK_UNREADABLE: " + (error.empty() ? std::string("no disk probe") : error);
    return check;
  }
  check.free_bytes = space->free_bytes;
  check.total_bytes = space->total_bytes;
  // The floor itself is enough: exactly 10737418240 free bytes pass, one byte less does not.
  check.ok = space->free_bytes >= check.required_bytes;
  if (!check.ok) check.reason = std::string(DISK_FREE_BELOW_FLOOR);
  return check;
}

std::optional<DumpListing> DumpFolder::list() const {
  DumpListing listing;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return listing;
    return std::nullopt;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    // A separate error code, so that a failed type query does not look like a failed directory
    // walk. An entry whose type cannot be read stays in the listing.
    std::error_code type_ec;
    if (!is_dump_name(name) || it->is_directory(type_ec)) continue;
    listing[name] = file_mtime_epoch(it->path()).value_or(0.0);
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop; this check
  // tells a broken-off walk from a complete one. Without it a partial listing would pass as whole,
  // and scan would later report the omitted dumps as new.
  if (ec) return std::nullopt;
  return listing;
}

// The times come out in name order, not in time order, because the listing is a map keyed by name.
std::vector<double> dump_times(const DumpListing& listing) {
  std::vector<double> out;
  out.reserve(listing.size());
  for (const auto& [name, time] : listing) out.push_back(time);
  return out;
}

// Unreviewed dumps are passed over without lowering the surplus, so more than `keep` can remain.
// With seven dumps, keep 5 and only the oldest unreviewed, the surplus is 2 and the second and
// third oldest go. A folder that cannot be listed loses nothing.
std::vector<std::string> enforce_retention(const fs::path& folder, std::size_t keep) {
  std::vector<std::string> deleted;
  const auto listing = DumpFolder{folder, nullptr}.list();
  if (!listing || listing->size() <= keep) return deleted;
  std::vector<std::pair<double, std::string>> oldest_first;
  for (const auto& [name, time] : *listing) oldest_first.emplace_back(time, name);
  // Equal times fall back to name order. A dump with an unreadable time carries 0 and so sorts as
  // the oldest.
  std::sort(oldest_first.begin(), oldest_first.end());
  std::size_t surplus = listing->size() - keep;
  for (const auto& [time, name] : oldest_first) {
    if (surplus == 0) break;
    std::error_code ec;
    if (!fs::exists(folder / (name + std::string(REVIEWED_SUFFIX)), ec)) continue;
    // Only a removal that succeeded lowers the surplus; after a failure the next reviewed dump is
    // tried instead.
    if (fs::remove(folder / name, ec) && !ec) {
      deleted.push_back(name);
      --surplus;
    }
  }
  return deleted;
}

CrashWatcher::CrashWatcher(CrashWatcherOptions options) : options_(std::move(options)) {
  if (!options_.wall) options_.wall = system_wall_clock();
  if (!options_.crash_log_query) options_.crash_log_query = platform::recent_application_crash_entries;
  if (!options_.emit) {
    options_.emit = [](std::string_view event, const event_log::EventFields& fields) { event_log::emit(event, fields); };
  }
}

// A time passed in must be on the same epoch scale as file modification times, because scan
// compares the two.
double CrashWatcher::now_or(std::optional<double> now) const { return now ? *now : options_.wall->now(); }

void CrashWatcher::baseline() {
  if (auto listing = options_.folder.list()) known_ = std::move(*listing);
}

std::vector<ordered_json> CrashWatcher::scan(std::optional<double> now) {
  std::vector<ordered_json> found;
  try {
    const double t = now_or(now);
    auto listing = options_.folder.list();
    // A look that cannot list the folder proves nothing: the known dumps stay known, so they
    // never come back as new crashes at the next readable look.
    if (!listing) return found;
    // With no starting point yet, the dumps found now become the baseline and none is counted.
    if (!known_) {
      known_ = std::move(*listing);
      return found;
    }
    std::vector<std::string> fresh;
    for (const auto& [name, time] : *listing) {
      // Both sets are needed: known_ is replaced by each listing and forgets deleted files, while
      // reported_ keeps a counted name for good, so a dump that disappears and returns under the
      // same name is not counted twice.
      if (!known_->count(name) && !reported_.count(name)) fresh.push_back(name);
    }
    // Measured on each scan that has a baseline, even without new dumps, so the blocked state
    // lifts once space is free again.
    last_disk_check_ = options_.folder.disk_check();
    storage_blocked_ = !last_disk_check_->ok;
    for (const auto& name : fresh) {
      // Against a window carried from an earlier supervisor, a dump counts when it was written.
      const double written = listing->at(name);
      // With a carried window and t = 1000, a dump written at 200 is counted at 200, already 800 s
      // old and outside the 600 s window. A time of 0 means unreadable and counts as t, and the
      // minimum keeps a future file time from going beyond t.
      crash_times_.push_back(carried_ && written > 0 ? std::min(t, written) : t);
      // Counted and marked before any evidence is gathered, so a failed collection neither loses
      // the crash nor counts it again.
      reported_.insert(name);
      if (storage_blocked_) {
        event_log::EventFields fields;
        fields.severity = "CRITICAL";
        fields.reason_code = std::string(EVIDENCE_STORAGE_BLOCKED);
        ordered_json details = ordered_json::object();
        details["dump_name"] = name;
        details["free_bytes"] = or_null(last_disk_check_->free_bytes);
        details["required_bytes"] = last_disk_check_->required_bytes;
        details["note"] = "collection refused; existing evidence preserved";
        fields.details = details;
        options_.emit(PROCESS_CRASH_DETECTED, fields);
        ordered_json skipped = ordered_json::object();
        skipped["dump_name"] = name;
        skipped["collection_skipped"] = true;
        skipped["reason"] = or_null(last_disk_check_->reason);
        found.push_back(std::move(skipped));
        continue;
      }
      if (auto record = collect(name, t)) found.push_back(std::move(*record));
    }
    // Reached only when the loop finished. After an exception known_ and carried_ stay as they
    // were, so dumps not yet handled are still new at the next scan, while handled ones are held
    // back by reported_.
    known_ = std::move(*listing);
    carried_ = false;
  } catch (const std::exception& e) {
    recovery::supervisor_logger().debug("SUPERVISOR: crash scan failed: %s", std::string(e.what()));
  }
  return found;
}

// Gathers what it can: an unreadable size or an incomplete hash becomes null instead of ending the
// collection. An exception gives no record, but scan has already counted the crash.
std::optional<ordered_json> CrashWatcher::collect(const std::string& name, double now) {
  try {
    const fs::path dump = options_.folder.path / name;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(dump, ec);
    const ordered_json dump_size = ec ? ordered_json(nullptr) : ordered_json(size);
    const auto mtime = file_mtime_epoch(dump);
    const auto digest = sha256_file(dump);
    ordered_json record = ordered_json::object();
    record["schema"] = 1;
    record["dump_name"] = name;
    record["dump_size"] = dump_size;
    record["dump_sha256"] = digest && digest->complete && !digest->sha256.empty() ? ordered_json(digest->sha256)
                                                                                  : ordered_json(nullptr);
    record["created_at"] = time_format::utc_seconds_z(mtime.value_or(now));
    record["version"] = options_.version;
    record["build_id"] = options_.build_id;
    record["events_before_crash"] = recent_events();
    record["role_health"] = role_health();
    record["windows_events"] = crash_log_entries();
    record["analysis"] = nullptr;
    {
      // Not atomic on purpose: a half-written sidecar beside a dump is still better evidence
      // than none, and nothing reads it back.
      std::ofstream out(dump.string() + ".evidence.json", std::ios::binary | std::ios::trunc);
      out << json_text::indented(record);
    }
    event_log::EventFields fields;
    fields.severity = "CRITICAL";
    fields.reason_code = std::string(NATIVE_CRASH_DUMP);
    ordered_json details = ordered_json::object();
    details["dump_name"] = name;
    details["dump_sha256"] = record["dump_sha256"];
    details["dump_size"] = record["dump_size"];
    fields.details = details;
    options_.emit(PROCESS_CRASH_DETECTED, fields);
    return record;
  } catch (const std::exception& e) {
    recovery::supervisor_logger().debug("SUPERVISOR: crash evidence collection failed for %s: %s", name,
                                        std::string(e.what()));
    return std::nullopt;
  }
}

// Takes up to 200 records from each event file, merges them by timestamp and keeps the last 200.
// Files giving 200 and 150 records make 350, so the first 150 are skipped.
ordered_json CrashWatcher::recent_events() const {
  ordered_json events = ordered_json::array();
  if (!options_.data_dir) return events;
  std::vector<ordered_json> joined;
  for (const auto& file : files_named(*options_.data_dir, "events-", ".jsonl")) {
    auto records = event_log::read_recent(file, EVENTS_BEFORE_CRASH);
    joined.insert(joined.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  }
  const auto ts = [](const ordered_json& r) {
    const auto it = r.find("ts");
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Timestamps are compared as text, which matches time order only while they share one sortable
  // format. Records without a text "ts" sort first and are therefore the first to be cut. The
  // stable sort keeps the order within a file for equal times.
  std::stable_sort(joined.begin(), joined.end(),
                   [&](const ordered_json& a, const ordered_json& b) { return ts(a) < ts(b); });
  const std::size_t skip = joined.size() > EVENTS_BEFORE_CRASH ? joined.size() - EVENTS_BEFORE_CRASH : 0;
  for (std::size_t i = skip; i < joined.size(); ++i) events.push_back(std::move(joined[i]));
  return events;
}

ordered_json CrashWatcher::role_health() const {
  ordered_json health = ordered_json::object();
  if (!options_.data_dir) return health;
  for (const auto& file : files_named(*options_.data_dir, "health-", ".json")) {
    // A health file that cannot be read is left out, so one bad file does not cost the others.
    if (auto record = read_ordered_json_file(file)) health[file.filename().string()] = std::move(*record);
  }
  return health;
}

// The answer is an array in every case: a lone object is wrapped, an array is cut to its first
// five entries, and a failed query, blank text, bad JSON or any other JSON type gives an empty
// one.
ordered_json CrashWatcher::crash_log_entries() const {
  ordered_json entries = ordered_json::array();
  std::optional<std::string> text;
  try {
    text = options_.crash_log_query(static_cast<int>(CRASH_LOOP_WINDOW_SECONDS), CRASH_LOG_TIMEOUT_S);
  } catch (const std::exception&) {
    return entries;
  }
  if (!text || trim_view(*text).empty()) return entries;
  auto parsed = parse_ordered_json(trim_view(*text));
  if (!parsed) return entries;
  if (parsed->is_object()) {
    entries.push_back(std::move(*parsed));
  } else if (parsed->is_array()) {
    for (auto& entry : *parsed) {
      if (entries.size() == 5) break;
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

int CrashWatcher::recent_crash_count(std::optional<double> now, double window_s) const {
  const double t = now_or(now);
  // The edge is inclusive: at t = 1000 a crash at 400 still counts. A crash time later than t
  // gives a negative age and counts too.
  return static_cast<int>(
      std::count_if(crash_times_.begin(), crash_times_.end(), [&](double c) { return t - c <= window_s; }));
}

bool CrashWatcher::in_crash_loop(std::optional<double> now) const {
  return recent_crash_count(now) >= CRASH_LOOP_COUNT;
}

// A crash loop takes precedence when both reasons hold. Blocked storage alone is not enough; it
// needs at least one crash within the window.
std::optional<std::string> CrashWatcher::must_enter_safe_mode(std::optional<double> now) const {
  const int recent = recent_crash_count(now);
  if (recent >= CRASH_LOOP_COUNT) return std::string("CRASH_LOOP");
  if (storage_blocked_ && recent >= 1) return std::string(EVIDENCE_STORAGE_BLOCKED);
  return std::nullopt;
}

ordered_json CrashWatcher::window(std::optional<double> now) const {
  const double t = now_or(now);
  ordered_json out = ordered_json::object();
  ordered_json known = ordered_json::object();
  if (known_) {
    for (const auto& [name, time] : *known_) known[name] = time;
  }
  // Null says that no listing has succeeded yet. carry_on refuses such a window, so "never looked"
  // is not mistaken for "no dumps".
  out["known"] = known_ ? known : ordered_json(nullptr);
  out["reported"] = reported_;
  ordered_json times = ordered_json::array();
  for (const double c : crash_times_) {
    if (t - c <= CRASH_LOOP_WINDOW_SECONDS) times.push_back(c);
  }
  out["crash_times"] = times;
  return out;
}

// Everything is parsed into locals first and the members are replaced only at the end, so one bad
// entry rejects the whole window and leaves the watcher untouched.
bool CrashWatcher::carry_on(const ordered_json& window, std::optional<double> now) {
  const double t = now_or(now);
  if (!window.is_object()) return false;
  const auto known = window.find("known");
  const auto reported = window.find("reported");
  const auto times = window.find("crash_times");
  if (known == window.end() || !known->is_object() || reported == window.end() || !reported->is_array() ||
      times == window.end() || !times->is_array()) {
    return false;
  }
  DumpListing listing;
  for (const auto& [name, time] : known->items()) {
    if (!time.is_number() || !std::isfinite(time.get<double>())) return false;
    listing[name] = time.get<double>();
  }
  std::set<std::string> names;
  for (const auto& name : *reported) {
    if (!name.is_string()) return false;
    names.insert(name.get<std::string>());
  }
  std::vector<double> crashes;
  for (const auto& c : *times) {
    if (!c.is_number() || !std::isfinite(c.get<double>())) return false;
    const double at = c.get<double>();
    // At t = 1000 a crash at 500 is kept, one at 300 is too old and one at 1100 lies in the
    // future. Future times must go because recent_crash_count would count them as recent until
    // well after they had passed.
    if (at <= t && t - at <= CRASH_LOOP_WINDOW_SECONDS) crashes.push_back(at);
  }
  known_ = std::move(listing);
  reported_ = std::move(names);
  crash_times_ = std::move(crashes);
  carried_ = true;
  return true;
}

// Clears both safe-mode reasons until another crash is counted, since blocked storage also needs a
// recent crash. reported_ stays, so the old dumps cannot be counted again.
void CrashWatcher::forget_crashes() { crash_times_.clear(); }

ordered_json CrashWatcher::health_fields(std::optional<double> now) const {
  ordered_json out = ordered_json::object();
  out["evidence_storage_blocked"] = storage_blocked_;
  // Null until a scan has got as far as the disk check, which the baseline scan does not.
  out["evidence_storage_reason"] = last_disk_check_ ? or_null(last_disk_check_->reason) : ordered_json(nullptr);
  out["evidence_free_bytes"] = last_disk_check_ ? or_null(last_disk_check_->free_bytes) : ordered_json(nullptr);
  out["evidence_required_bytes"] = MIN_FREE_BYTES;
  out["evidence_action_required"] =
      storage_blocked_ ? ordered_json("Free disk space or archive and mark reviewed the dumps in " +
                                      options_.folder.path.string() +
                                      ", then restart the supervisor. Existing dumps have been PRESERVED and "
                                      "nothing was deleted.")
                       : ordered_json(nullptr);
  out["crash_count_10min"] = recent_crash_count(now);
  out["crash_loop"] = in_crash_loop(now);
  return out;
}

}  // namespace tally_agent::supervisor
