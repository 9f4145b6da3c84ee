/*
 * Stores an update's progress as a single small JSON record and lets it advance only along a fixed
 * table. Loading turns a missing file into the default IDLE record and anything unreadable into a
 * corrupt error, and the other functions work from that result. A transition checks the table,
 * builds the new record and writes it to disk before handing it back. The ownership check and the
 * quarantine judge age by time stamps; the quarantine moves a bad file away so that the next load
 * starts again from IDLE.
 */
#include "tally_agent/update/update_journal.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/file_times.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A journal is a few hundred bytes; anything near this is not one.
constexpr std::uintmax_t kMaxJournalBytes = 1024 * 1024;

// Maps each state to those that may follow it. No state lists itself, so repeating a transition is
// refused, and the three terminal states have empty sets. INSTALLING has no way to FAILED_SAFE: it
// can only finish or start a rollback.
const std::map<std::string_view, std::set<std::string_view>>& transitions() {
  static const std::map<std::string_view, std::set<std::string_view>> table = {
      {"IDLE", {"OFFERED"}},
      {"OFFERED", {"DOWNLOADING", "FAILED_SAFE", "DEFERRED_BUSY"}},
      {"DOWNLOADING", {"DOWNLOADED", "FAILED_SAFE"}},
      {"DOWNLOADED", {"VERIFIED", "FAILED_SAFE"}},
      {"VERIFIED", {"BACKING_UP", "FAILED_SAFE", "DEFERRED_BUSY"}},
      {"DEFERRED_BUSY", {"VERIFIED", "FAILED_SAFE"}},
      {"BACKING_UP", {"BACKED_UP", "FAILED_SAFE"}},
      {"BACKED_UP", {"INSTALLING", "FAILED_SAFE", "DEFERRED_BUSY", "ROLLBACK_STARTED"}},
      {"INSTALLING", {"INSTALLED", "ROLLBACK_STARTED"}},
      {"INSTALLED", {"PROBATION", "ROLLBACK_STARTED"}},
      {"PROBATION", {"COMMITTED", "FAILED_SAFE", "ROLLBACK_STARTED"}},
      {"COMMITTED", {}},
      {"ROLLBACK_STARTED", {"ROLLED_BACK", "FAILED_SAFE"}},
      {"ROLLED_BACK", {}},
      {"FAILED_SAFE", {}},
  };
  return table;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

UpdateError corrupt() { return update_refusal("UPDATE_JOURNAL_CORRUPT"); }

// The distance counts in both directions and the limit is included: with now 1000 and a limit of
// 90, stamps from 910 to 1090 are fresh.
bool fresh(double now, double stamp, double max_age_s) { return std::fabs(now - stamp) <= max_age_s; }

double now_or_clock(std::optional<double> now_epoch) { return now_epoch ? *now_epoch : time_format::now_epoch(); }

}  // namespace

bool is_update_journal_state(std::string_view state) { return listed(UPDATE_JOURNAL_STATES, state); }
bool is_process_owning_state(std::string_view state) { return listed(PROCESS_OWNING_STATES, state); }
bool is_terminal_update_state(std::string_view state) { return listed(TERMINAL_UPDATE_STATES, state); }

bool update_transition_allowed(std::string_view from, std::string_view to) {
  const auto it = transitions().find(from);
  return it != transitions().end() && it->second.count(to) > 0;
}

json UpdateJournal::to_json() const {
  json out = json::object();
  out["schema"] = schema;
  out["release_id"] = release_id;
  out["state"] = state;
  out["from_version"] = from_version;
  out["to_version"] = to_version;
  out["expected_build_id"] = expected_build_id;
  out["expected_agent_id_hash"] = expected_agent_id_hash;
  out["expected_device_id_hash"] = expected_device_id_hash;
  out["artifact_path"] = artifact_path;
  out["artifact_sha256"] = artifact_sha256;
  out["expected_program_tree_sha256"] = expected_program_tree_sha256;
  out["backup_path"] = backup_path;
  out["task_backup_path"] = task_backup_path;
  out["entered_at"] = entered_at;
  out["attempt"] = attempt;
  out["last_error_code"] = last_error_code ? json(*last_error_code) : json(nullptr);
  return out;
}

std::string UpdateJournal::file_text() const { return json_text::sorted_ascii(to_json()) + "\n"; }

UpdateResult<UpdateJournal> UpdateJournal::from_json(const json& value) {
  if (!value.is_object()) return corrupt();
  UpdateJournal j;
  std::map<std::string_view, std::string*> texts = {
      {"release_id", &j.release_id},
      {"state", &j.state},
      {"from_version", &j.from_version},
      {"to_version", &j.to_version},
      {"expected_build_id", &j.expected_build_id},
      {"expected_agent_id_hash", &j.expected_agent_id_hash},
      {"expected_device_id_hash", &j.expected_device_id_hash},
      {"artifact_path", &j.artifact_path},
      {"artifact_sha256", &j.artifact_sha256},
      {"expected_program_tree_sha256", &j.expected_program_tree_sha256},
      {"backup_path", &j.backup_path},
      {"task_backup_path", &j.task_backup_path},
      {"entered_at", &j.entered_at},
  };
  for (const auto& [key, v] : value.items()) {
    if (auto text = texts.find(key); text != texts.end()) {
      if (!v.is_string()) return corrupt();
      *text->second = v.get<std::string>();
    } else if (key == "schema" || key == "attempt") {
      if (!v.is_number_integer()) return corrupt();
      if (key == "schema") {
        if (v.get<long long>() != 1) return corrupt();
      } else {
        j.attempt = v.get<long long>();
      }
    } else if (key == "last_error_code") {
      if (v.is_null()) {
        j.last_error_code.reset();
      } else if (v.is_string()) {
        j.last_error_code = v.get<std::string>();
      } else {
        return corrupt();
      }
    } else {
      return corrupt();
    }
  }
  // Checked after the loop because keys may come in any order; a record without a state passes
  // with the default IDLE.
  if (!is_update_journal_state(j.state)) return corrupt();
  return j;
}

UpdateResult<UpdateJournal> load_update_journal(const fs::path& journal_path) {
  std::error_code ec;
  // The link itself is examined, not its target: a dangling link counts as present and then fails
  // at the size check, giving corrupt instead of a fresh IDLE record.
  const auto status = fs::symlink_status(journal_path, ec);
  if (ec || !fs::exists(status)) {
    // Only a file that is really absent reads as IDLE. Another error, such as denied access, must
    // not, since that would hide an update under way.
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return UpdateJournal{};
    return corrupt();
  }
  const auto size = fs::file_size(journal_path, ec);
  if (ec || size > kMaxJournalBytes) return corrupt();
  const auto text = read_file_text(journal_path);
  if (!text) return corrupt();
  const auto value = parse_json(*text);
  if (!value) return corrupt();
  return UpdateJournal::from_json(*value);
}

UpdateStatus persist_update_journal(const fs::path& journal_path, const UpdateJournal& record) {
  std::string error;
  if (!atomic_write_text(journal_path, record.file_text(), AtomicWriteOptions{.fsync = true}, &error)) {
    return update_refusal("UPDATE_JOURNAL_WRITE_FAILED", "UPDATE_JOURNAL_WRITE_FAILED: " + error);
  }
  return update_ok();
}

UpdateResult<UpdateJournal> transition_update_journal(const fs::path& journal_path, const UpdateJournal& current,
                                                      std::string_view target, std::optional<std::string> error_code,
                                                      const std::function<void(UpdateJournal&)>& edit,
                                                      std::optional<double> now_epoch) {
  // The check uses the state the caller passes in; the file is not read again, so `current` must
  // be the latest record.
  if (!update_transition_allowed(current.state, target)) {
    const std::string code = "UPDATE_TRANSITION_REFUSED:" + current.state + "->" + std::string(target);
    return update_refusal(code);
  }
  UpdateJournal next = current;
  // The edit works on a copy and runs first, so whatever it does to the state, entry time or error
  // code is overwritten below.
  if (edit) edit(next);
  next.state = std::string(target);
  next.entered_at = time_format::utc_micros(now_or_clock(now_epoch));
  next.last_error_code = std::move(error_code);
  if (auto written = persist_update_journal(journal_path, next); !written) return written.error();
  return next;
}

bool update_owns_process(const fs::path& journal_path, std::optional<double> now_epoch, double max_age_s) {
  const double now = now_or_clock(now_epoch);
  const auto journal = load_update_journal(journal_path);
  // A corrupt journal names no state, so the file's modification time stands in: with the default
  // limit, one written 30 seconds ago still holds the process, one written 91 seconds ago does
  // not.
  if (!journal) {
    const auto written = file_mtime_epoch(journal_path);
    return written && fresh(now, *written, max_age_s);
  }
  if (!is_process_owning_state(journal->state)) return false;
  const fs::path lease = journal_path.parent_path() / UPDATE_LEASE_FILE;
  std::error_code ec;
  // An existing lease decides alone. If the state was entered 10 seconds ago but the lease was
  // last renewed 200 seconds ago, the answer is false under the default limit.
  if (fs::exists(lease, ec)) {
    const auto renewed = file_mtime_epoch(lease);
    return renewed && fresh(now, *renewed, max_age_s);
  }
  const auto entered = time_format::parse_iso(journal->entered_at);
  return entered && fresh(now, *entered, max_age_s);
}

UpdateResult<std::optional<fs::path>> quarantine_stale_corrupt_journal(const fs::path& journal_path,
                                                                        std::optional<double> now_epoch,
                                                                        double grace_s) {
  if (load_update_journal(journal_path)) return std::optional<fs::path>{};
  const double now = now_or_clock(now_epoch);
  // With the default grace of 900, a file exactly 900 seconds old may be moved, since the second
  // test is strict, while one stamped 900 seconds ahead still counts as recent and one 901 ahead
  // does not. A file whose time cannot be read is left alone.
  const auto written = file_mtime_epoch(journal_path);
  // Recent: written less than the grace ago, or at most that far in the future (a clock set back).
  if (!written || (fresh(now, *written, grace_s) && now - *written < grace_s)) {
    return update_refusal("UPDATE_JOURNAL_CORRUPT_RECENT");
  }
  const std::string base =
      journal_path.filename().string() + ".corrupt-" + std::to_string(static_cast<long long>(std::floor(now)));
  fs::path aside = journal_path.parent_path() / base;
  std::error_code ec;
  // Tries the plain name, then adds .1, .2 and so on until one is free. Checking without following
  // links makes a dangling link count as taken, as a rename could replace it.
  for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) {
    aside = journal_path.parent_path() / (base + "." + std::to_string(n));
  }
  // Both names share a folder, so this is a plain rename; afterwards the journal is missing and
  // the next load gives IDLE.
  fs::rename(journal_path, aside, ec);
  if (ec) return update_refusal("UPDATE_JOURNAL_QUARANTINE_FAILED");
  return std::optional<fs::path>{aside};
}

// Without a journal file the answer is IDLE, not an error.
UpdateResult<std::string> update_journal_state(const fs::path& data_dir) {
  auto journal = load_update_journal(update_journal_path(data_dir));
  if (!journal) return journal.error();
  return journal->state;
}

}  // namespace tally_agent
