/*
 * Keeps one JSON object on disk that maps repair ids to records, and moves each record along a
 * table of permitted status changes. The constructor loads the object once; lookups then use the
 * copy in memory. start and advance build a changed copy, write it out whole, and only then put it
 * in place of the one in memory. resume_action works on a single record and turns its status into
 * the step an interrupted repair goes on with.
 */
#include "tally_agent/supervisor/recovery/repair_journal.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"

namespace tally_agent::recovery {
namespace {

namespace s = repair_states;
using nlohmann::ordered_json;

// SUCCEEDED, FAILED and ESCALATED have no row, so nothing leads out of them. No state lists itself
// either, so advancing a record to the status it already has is refused. From ACTIVATED on, FAILED
// can be reached only through PARTIAL.
const std::map<std::string_view, std::vector<std::string_view>>& legal() {
  static const std::map<std::string_view, std::vector<std::string_view>> table = {
      {s::RECEIVED, {s::SAFE_MODE, s::FAILED}},
      {s::SAFE_MODE, {s::REQUESTING_CREDENTIAL, s::FAILED}},
      {s::REQUESTING_CREDENTIAL, {s::CREDENTIAL_RECEIVED, s::FAILED, s::PARTIAL}},
      {s::CREDENTIAL_RECEIVED, {s::ACTIVATED, s::FAILED, s::PARTIAL}},
      {s::ACTIVATED, {s::RESTARTING, s::PARTIAL}},
      {s::RESTARTING, {s::VERIFYING, s::PARTIAL}},
      {s::VERIFYING, {s::SUCCEEDED, s::PARTIAL}},
      {s::PARTIAL, {s::REQUESTING_CREDENTIAL, s::RESTARTING, s::VERIFYING, s::ESCALATED, s::FAILED}},
  };
  return table;
}

}  // namespace

bool is_legal_repair_transition(std::string_view from, std::string_view to) {
  const auto it = legal().find(from);
  return it != legal().end() && std::find(it->second.begin(), it->second.end(), to) != it->second.end();
}

bool is_terminal_repair_state(std::string_view state) {
  return state == s::SUCCEEDED || state == s::FAILED || state == s::ESCALATED;
}

std::string resume_action(const std::optional<ordered_json>& record) {
  namespace a = resume_actions;
  if (!record || !record->is_object()) return std::string(a::REQUEST_CREDENTIAL);
  const std::string state = member_text(*record, "status");
  if (is_terminal_repair_state(state)) return std::string(a::DONE);
  if (state == s::CREDENTIAL_RECEIVED) return std::string(a::ROTATE_FRESH);
  if (state == s::ACTIVATED || state == s::RESTARTING) return std::string(a::RESTART_AND_VERIFY);
  if (state == s::VERIFYING) return std::string(a::VERIFY);
  if (state == s::PARTIAL) {
    std::string phase = member_text(*record, "failed_phase");
    if (phase.empty()) {
      // Written before the phase was recorded: the executor's own error texts tell it.
      const std::string error = member_text(*record, "error");
      // An empty error counts as a failed restart, and any other unrecognised text as a failed
      // credential step: a record with the error "timeout" and no phase gives CREDENTIAL, hence
      // REQUEST_CREDENTIAL.
      phase = error == "RESTART"  ? std::string(repair_phases::RESTART)
              : error == "VERIFY" ? std::string(repair_phases::VERIFY)
              : error.empty()     ? std::string(repair_phases::RESTART)
                                  : std::string(repair_phases::CREDENTIAL);
    }
    if (phase == repair_phases::CREDENTIAL) return std::string(a::REQUEST_CREDENTIAL);
    if (phase == repair_phases::VERIFY) return std::string(a::VERIFY);
    // Taken for RESTART and also for a phase text that matches none of the three.
    return std::string(a::RESTART_AND_VERIFY);
  }
  // RECEIVED, SAFE_MODE, REQUESTING_CREDENTIAL and any unknown status end up here, before a
  // credential has been recorded as received.
  return std::string(a::REQUEST_CREDENTIAL);
}

RepairJournal::RepairJournal(std::filesystem::path path) : path_(std::move(path)) {
  // When nothing usable is loaded, doc_ keeps its initial empty object, so the lookups and
  // insertions by id still work.
  if (auto loaded = read_ordered_json_file(path_); loaded && loaded->is_object()) doc_ = std::move(*loaded);
}

std::optional<ordered_json> RepairJournal::get(const std::string& repair_id) const {
  const auto it = doc_.find(repair_id);
  // An entry that is not an object counts as absent, so start replaces it with a new record.
  if (it == doc_.end() || !it->is_object()) return std::nullopt;
  return *it;
}

bool RepairJournal::write(const ordered_json& doc, std::string* error) const {
  ensure_private_dir(path_.parent_path());
  AtomicWriteOptions options;
  options.fsync = true;
  return atomic_write_text(path_, json_text::indented(doc, true), options, error);
}

RepairJournalResult RepairJournal::start(const std::string& repair_id, const std::string& command_id) {
  RepairJournalResult out;
  // Repeating a start is harmless: the stored status and the first command_id stay, even if this
  // call brings another command_id.
  if (auto existing = get(repair_id)) {
    out.record = std::move(existing);
    return out;
  }
  ordered_json record;
  record["repair_id"] = repair_id;
  record["command_id"] = command_id;
  record["status"] = std::string(repair_states::RECEIVED);
  record["new_token_version"] = nullptr;
  record["attempts"] = 0;
  // The change is made on a copy so that a failed write leaves doc_ as it was; assigning to doc_
  // first would let memory run ahead of the file.
  ordered_json next = doc_;
  next[repair_id] = record;
  if (!write(next, &out.error)) {
    out.error = "repair journal write failed: " + out.error;
    return out;
  }
  doc_ = std::move(next);
  out.record = std::move(record);
  return out;
}

RepairJournalResult RepairJournal::advance(const std::string& repair_id, std::string_view target,
                                           const ordered_json& members) {
  RepairJournalResult out;
  auto record = get(repair_id);
  if (!record) {
    out.error = "unknown repair id " + repair_id;
    return out;
  }
  const std::string current = member_text(*record, "status");
  // For example, VERIFYING to FAILED is refused with "illegal transition VERIFYING -> FAILED"; the
  // record has to pass through PARTIAL.
  if (!is_legal_repair_transition(current, target)) {
    out.error = "illegal transition " + current + " -> " + std::string(target);
    return out;
  }
  (*record)["status"] = std::string(target);
  if (members.is_object()) {
    // Members are merged key by key and the others stay, so attempts, new_token_version or an
    // earlier failed_phase change only when a caller passes them.
    for (auto it = members.begin(); it != members.end(); ++it) (*record)[it.key()] = it.value();
  }
  ordered_json next = doc_;
  next[repair_id] = *record;
  if (!write(next, &out.error)) {
    out.error = "repair journal write failed: " + out.error;
    return out;
  }
  doc_ = std::move(next);
  out.record = std::move(record);
  return out;
}

}  // namespace tally_agent::recovery
