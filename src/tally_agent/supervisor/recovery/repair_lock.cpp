/*
 * Represents the lock as a JSON file that outlives the process, so ownership rests on the repair
 * id written in it and on the journal's status for that id, not on whether the owner pid still
 * runs. acquire reads the file, then re-enters, refuses or overwrites it. release deletes it
 * without checking the holder, so only the holder should call it.
 */
#include "tally_agent/supervisor/recovery/repair_lock.hpp"

#include <system_error>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"

namespace tally_agent::recovery {

std::optional<nlohmann::ordered_json> RepairLock::held() const {
  auto doc = read_ordered_json_file(path_);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

RepairLockResult RepairLock::acquire(const std::string& repair_id, const std::string& command_id, int owner_pid,
                                     const std::optional<std::string>& connector_instance_id,
                                     const RepairJournal* journal, double now) {
  RepairLockResult out;
  if (const auto lock = held()) {
    const std::string holder = member_text(*lock, "repair_id");
    // Re-entry leaves the file untouched, including the first started_at and owner_pid.
    if (holder == repair_id) {
      out.acquired = true;
      return out;
    }
    // Without a journal nothing can show that the other repair has ended. The refusal leaves error
    // empty, which tells it apart from a failed write.
    if (journal == nullptr) return out;
    const auto record = holder.empty() ? std::nullopt : journal->get(holder);
    // A holder in PARTIAL keeps the lock, while one in SUCCEEDED, FAILED or ESCALATED loses it; a
    // lock without a repair id has no record and is stale too.
    const bool stale = !record || is_terminal_repair_state(member_text(*record, "status"));
    if (!stale) return out;
  }
  nlohmann::ordered_json lock;
  lock["repair_id"] = repair_id;
  lock["command_id"] = command_id;
  lock["started_at"] = utc_isoformat(now);
  lock["owner_pid"] = owner_pid;
  lock["connector_instance_id"] = connector_instance_id ? nlohmann::ordered_json(*connector_instance_id) : nullptr;
  const auto record = journal ? journal->get(repair_id) : std::nullopt;
  // A snapshot from the moment of acquisition; staleness is judged from the journal itself, not
  // from this member.
  lock["journal_state"] = record ? (*record)["status"] : nlohmann::ordered_json();
  ensure_private_dir(path_.parent_path());
  AtomicWriteOptions options;
  options.fsync = true;
  if (!atomic_write_text(path_, json_text::indented(lock, true), options, &out.error)) {
    out.error = "repair lock write failed: " + out.error;
    return out;
  }
  out.acquired = true;
  return out;
}

void RepairLock::release() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace tally_agent::recovery
