/*
 * Turns files in the data directory into the evidence that decides whether an update may start.
 * local_idle_refusal picks the time, local_idle_evidence gathers beacon phase, journal counts and
 * repair state, and idle_refusal gives the verdict. The command journal is read from the database
 * over a read-only connection, and the repair state from two JSON files, the repair journal before
 * the repair lock. Nothing is cached, so an answer holds only for the moment it was taken, and the
 * command claim has to be paused beforehand if it is to last.
 */
#include "tally_agent/update/update_idle.hpp"

#include <array>
#include <string_view>

#include "tally_agent/bridge/update_drain_gate.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/store/sqlite_wrapper.hpp"
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"
#include "tally_agent/supervisor/recovery/repair_journal.hpp"
#include "tally_agent/supervisor/recovery/repair_lock.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Repair states in which the credential or the connector process is being changed.
constexpr std::array<std::string_view, 7> ACTIVE_REPAIR_STATES = {
    recovery::repair_states::RECEIVED,           recovery::repair_states::SAFE_MODE,
    recovery::repair_states::REQUESTING_CREDENTIAL, recovery::repair_states::CREDENTIAL_RECEIVED,
    recovery::repair_states::ACTIVATED,          recovery::repair_states::RESTARTING,
    recovery::repair_states::VERIFYING};

bool is_active_repair_state(std::string_view state) {
  for (const auto s : ACTIVE_REPAIR_STATES) {
    if (s == state) return true;
  }
  return false;
}

std::string text_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The row's latest time stamp among the columns, in order of preference.
std::optional<double> row_time(const sqlite::Row& row, std::initializer_list<std::string_view> columns) {
  // The first column with text decides, even when that text cannot be parsed: an unreadable
  // dispatched_at gives no time and does not fall back to created_at.
  for (const auto column : columns) {
    const auto text = row.text(column);
    if (text && !text->empty()) return time_format::parse_iso(*text);
  }
  return std::nullopt;
}

// The window's edge counts as inside: with a window of 900 s and now at 1000, a stamp of 100 is
// within and 99 is not. A stamp ahead of now is within too, since the difference is negative.
bool within(std::optional<double> at, double now, double window) {
  // A time stamp that cannot be read is not known to be old.
  return !at || now - *at <= window;
}

}  // namespace

StoreWriteCounts store_write_counts(const fs::path& data_dir, double now) {
  StoreWriteCounts counts;
  const fs::path db = data_dir / DB_FILE;
  std::error_code ec;
  if (!fs::is_regular_file(db, ec)) {
    counts.uncertain = 1;
    return counts;
  }
  try {
    sqlite::Connection connection(db, sqlite::OpenOptions{.read_only = true, .create = false});
    connection.exec_script("PRAGMA busy_timeout = " + std::to_string(static_cast<int>(STORE_LOCK_WAIT_S * 1000)));
    // Recent rows by their date alone (any offset of up to a day is covered); the exact test
    // below reads each time stamp.
    const std::string recent_day = time_format::utc_isoformat(now - 2 * 86400.0).substr(0, 10);
    // Unsettled states are fetched at any age, because their own windows or counts are applied
    // below. Rows in other states come in only by date and matter only to the quiet-time test. ISO
    // dates sort as text, so comparing the first 10 characters is enough.
    const auto rows = connection.query(
        "SELECT state, created_at, dispatched_at, response_received_at FROM command_journal "
        "WHERE state IN ('PREPARED', 'DISPATCHED', 'RESPONSE_RECEIVED', 'VERIFYING', 'OUTCOME_UNKNOWN', 'SENT') "
        "OR substr(created_at, 1, 10) >= ? OR substr(dispatched_at, 1, 10) >= ?",
        {recent_day, recent_day});
    for (const auto& row : rows) {
      const std::string state = row.text("state").value_or("");
      if (state == journal_state::kPrepared) {
        if (within(row_time(row, {"created_at"}), now, WRITE_ABOUT_TO_HAPPEN_S)) counts.running = true;
      } else if (state == journal_state::kDispatched || state == journal_state::kResponseReceived ||
                 state == journal_state::kVerifying || state == journal_state::kOutcomeUnknown) {
        if (within(row_time(row, {"response_received_at", "dispatched_at", "created_at"}), now,
                   UNCERTAIN_WRITE_WINDOW_S)) {
          ++counts.uncertain;
        }
      } else if (state == "SENT") {
        // No age limit applies here: a SENT row counts until its state changes.
        ++counts.sent_unverified;
      }
      // The command loop ignores a drain request for a while after a posting, so a write begun
      // that recently could be followed by another claim between admission and exit.
      const auto begun = row_time(row, {"dispatched_at", "created_at"});
      const auto created = row_time(row, {"created_at"});
      // This holds for rows in every fetched state, so a write that has already settled still
      // counts as running while its start lies within the quiet time.
      if ((begun && now - *begun < update_drain::WRITE_QUIET_S) ||
          (created && now - *created < update_drain::WRITE_QUIET_S)) {
        counts.running = true;
      }
    }
  } catch (const std::exception&) {
    // Counts gathered before the failure stay, raised to at least one: 0 becomes 1, 3 remains 3.
    counts.uncertain = std::max<long long>(counts.uncertain, 1);
  }
  return counts;
}

bool credential_repair_active(const fs::path& data_dir, const ProcessProbes& probes) {
  const fs::path dir = data_dir / recovery::RECOVERY_DIR;
  const fs::path journal_path = dir / recovery::REPAIR_JOURNAL_FILE;
  std::error_code ec;
  json journal = json::object();
  // When the existence test itself fails, the file is still read, so a journal that cannot be
  // reached counts as an active repair instead of as none.
  if (fs::exists(journal_path, ec) || ec) {
    auto read = read_json_object_file(journal_path);
    if (!read) return true;
    journal = std::move(*read);
  }
  for (const auto& [id, record] : journal.items()) {
    if (record.is_object() && is_active_repair_state(text_member(record, "status"))) return true;
  }
  const auto lock = read_json_object_file(dir / recovery::REPAIR_LOCK_FILE);
  if (!lock) return false;
  const auto owner = lock->find("owner_pid");
  if (owner == lock->end() || !owner->is_number_integer()) return false;
  const auto pid = owner->get<long long>();
  // The range is tested before the cast, because a larger number would be narrowed to a different
  // process id.
  if (pid <= 0 || pid > INT32_MAX || !probes.alive || !probes.alive(static_cast<int>(pid))) return false;
  // A live owner holds the lock also after a failed repair; only an unsettled repair counts.
  const std::string repair_id = text_member(*lock, "repair_id");
  const auto record = journal.find(repair_id);
  if (repair_id.empty() || record == journal.end() || !record->is_object()) return true;
  // The listed active states have already answered true above, so this decides the remaining ones:
  // under a live owner, a status that is not terminal still counts.
  return !recovery::is_terminal_repair_state(text_member(*record, "status"));
}

IdleEvidence local_idle_evidence(const fs::path& data_dir, double now, const ProcessProbes& probes) {
  IdleEvidence evidence;
  evidence.command_phase = connector_beacon_phase(data_dir, now);
  const StoreWriteCounts counts = store_write_counts(data_dir, now);
  evidence.write_running = counts.running;
  evidence.uncertain_writes = counts.uncertain;
  evidence.sent_unverified_writes = counts.sent_unverified;
  evidence.repair_active = credential_repair_active(data_dir, probes);
  evidence.supervisor_update_owner = true;
  evidence.blackout_active = false;
  return evidence;
}

std::optional<std::string> local_idle_refusal(const fs::path& data_dir, std::optional<double> now_epoch,
                                              const ProcessProbes& probes, const FreeSpaceQuery& free_space) {
  const double now = now_epoch ? *now_epoch : time_format::now_epoch();
  return idle_refusal(local_idle_evidence(data_dir, now, probes), data_dir, UPDATE_MIN_FREE_BYTES, free_space);
}

}  // namespace tally_agent
