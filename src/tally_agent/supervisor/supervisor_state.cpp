/*
 * Keeps the supervisor's state as one JSON document in memory and writes the whole document out
 * after each change. A requested move is checked first; an accepted one is built into a record,
 * folded into or appended to the history, and then applied to the current fields, which also
 * saves. A refused one takes a separate path that stores an event in the same document and leaves
 * the current state as it was. Stored data has to be loaded before the first move, or that move is
 * judged from the defaults and its save replaces the file.
 */
#include "tally_agent/supervisor/supervisor_state.hpp"

#include <algorithm>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log_format.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/state_counter.hpp"
#include "tally_agent/foundation/event_log.hpp"

namespace tally_agent::supervisor {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using json_text::or_null;

// Keeps the last `keep` entries of a JSON array (a non-array becomes an empty one first).
void append_bounded(ordered_json& list, ordered_json item, std::size_t keep) {
  // The list may have come from the state file with any JSON type, or be the null that indexing a
  // missing key creates.
  if (!list.is_array()) list = ordered_json::array();
  // Trimming after the append also shortens an overlong list read from disk: with a limit of 50,
  // the 51st entry pushes out the oldest.
  list.push_back(std::move(item));
  while (list.size() > keep) list.erase(list.begin());
}

// Absent text becomes JSON null, so the event keeps the key.
ordered_json scrubbed_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  try {
    return event_log::scrub_text(*text);
  } catch (...) {
    return text->substr(0, 200);
  }
}

// The first 16 characters of a random UUID without its dashes; when no UUID could be made the
// result is an empty string, not an error.
std::string decision_id() {
  std::string hex;
  if (const auto uuid = random_uuid()) {
    for (char c : *uuid) {
      if (c != '-') hex.push_back(c);
    }
  }
  return hex.substr(0, 16);
}

}  // namespace

// Reads nothing from disk: the document holds the defaults until `load` is called.
SupervisorState::SupervisorState(std::optional<fs::path> data_dir, std::shared_ptr<MonotonicClock> monotonic)
    : monotonic_(std::move(monotonic)), data_(defaults()) {
  if (data_dir) path_ = *data_dir / std::string(STATE_V2_FILE);
}

// The history lists and counters are not among the defaults; they appear at their first use. The
// insertion order here is the key order in the saved file.
ordered_json SupervisorState::defaults() {
  ordered_json d = ordered_json::object();
  d["schema"] = STATE_SCHEMA;
  d["state"] = std::string(HEALTHY);
  d["entered_at"] = nullptr;
  d["reason_code"] = nullptr;
  d["evidence"] = ordered_json::object();
  d["target_pid"] = nullptr;
  d["target_create_time"] = nullptr;
  d["restart_attempt_id"] = nullptr;
  d["limiter"] = ordered_json::object();
  d["last_known_good"] = ordered_json::object();
  d["previous_stale_at"] = nullptr;
  return d;
}

const ordered_json& SupervisorState::load() {
  if (!path_) return data_;
  const auto stored = read_ordered_json_file(*path_);
  if (!stored || !stored->is_object()) return data_;
  const auto schema = stored->find("schema");
  // The type is tested before the value is read, because `get` on a text schema would throw.
  if (schema == stored->end() || !schema->is_number_integer() || schema->get<long long>() != STATE_SCHEMA) {
    return data_;
  }
  // Keys missing from the file keep their defaults, and keys unknown to this class are carried
  // along and written back by the next save.
  for (const auto& [key, value] : stored->items()) data_[key] = value;
  return data_;
}

void SupervisorState::save() {
  if (!path_) return;
  AtomicWriteOptions options;
  options.fsync = true;
  atomic_write_text(*path_, json_text::indented(data_), options);
}

// The file can hold any text here, so a missing or unknown name is answered as HEALTHY and every
// later check works with a known state.
std::string SupervisorState::state() const {
  const auto it = data_.find("state");
  if (it != data_.end() && it->is_string() && is_state(it->get<std::string>())) return it->get<std::string>();
  return std::string(HEALTHY);
}

std::optional<double> SupervisorState::previous_stale_at() const {
  const auto it = data_.find("previous_stale_at");
  if (it == data_.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

void SupervisorState::clear_previous_stale_at() {
  data_["previous_stale_at"] = nullptr;
  save();
}

void SupervisorState::apply(std::string_view new_state, double now, const std::optional<std::string>& reason_code,
                            const std::vector<std::string>& evidence_codes) {
  data_["state"] = std::string(new_state);
  data_["entered_at"] = now;
  data_["reason_code"] = or_null(reason_code);
  data_["evidence"] = ordered_json{{"codes", evidence_codes}};
  // The start of a stale episode is kept through repeats: STALE at 100 and again at 160 leaves
  // 100. Other states leave the time alone, except HEALTHY, which ends the episode.
  if (new_state == STALE && !previous_stale_at()) data_["previous_stale_at"] = now;
  if (new_state == HEALTHY) data_["previous_stale_at"] = nullptr;
  save();
}

void SupervisorState::enter(std::string_view new_state, double now, std::optional<std::string> reason_code,
                            const std::vector<std::string>& evidence_codes) {
  if (!is_state(new_state)) {
    throw std::invalid_argument(log::format_message("unknown supervisor state %r", {std::string(new_state)}));
  }
  apply(new_state, now, reason_code, evidence_codes);
}

ordered_json SupervisorState::transition(std::string_view new_state, double now, Action action,
                                         std::optional<std::string> reason_code,
                                         const std::vector<std::string>& evidence_codes,
                                         const std::optional<Observation>& observation) {
  const std::string previous = state();
  if (!is_state(new_state)) {
    throw std::invalid_argument(log::format_message("unknown supervisor state %r", {std::string(new_state)}));
  }
  // Cleared for each call, so one refused move leaves one event. An unknown name has thrown before
  // this point and leaves none.
  refusal_recorded_ = false;
  // An absent reason compares unequal to SLEEP_RESUME_RESET, so a live state asking for STARTING
  // without any reason is refused too.
  if (new_state == STARTING && previous != STARTING && !is_no_autonomy(previous) &&
      reason_code != SLEEP_RESUME_RESET) {
    record_refusal(previous, new_state, reason_code, "a live state may reset to STARTING only after a suspend", now);
    throw std::invalid_argument(log::format_message(
        "refusing %s -> STARTING without the %s reason; a live state may only reset after a suspend",
        {previous, std::string(SLEEP_RESUME_RESET)}));
  }
  if (!transition_permitted(previous, new_state)) {
    record_refusal(previous, new_state, reason_code, "not a permitted transition", now);
    throw std::invalid_argument(
        log::format_message("refusing invalid transition %s -> %s", {previous, std::string(new_state)}));
  }
  ordered_json record = ordered_json::object();
  record["previous_state"] = previous;
  record["new_state"] = std::string(new_state);
  record["reason_code"] = or_null(reason_code);
  record["decided_at"] = now;
  record["evidence_codes"] = evidence_codes;
  record["evidence_observed_at"] = observation ? ordered_json(observation->now) : ordered_json(nullptr);
  record["pid"] = observation && observation->pid ? ordered_json(*observation->pid) : ordered_json(nullptr);
  record["process_start_time"] = observation && observation->process_start_time
                                     ? ordered_json(*observation->process_start_time)
                                     : ordered_json(nullptr);
  record["executable"] = observation ? or_null(observation->executable) : ordered_json(nullptr);
  record["action_taken"] = std::string(action_name(action));
  record["next_permitted_action"] = std::string(next_permitted_action(new_state));
  // STALE puts the next action off by the observation gap, since a second look is needed first;
  // for other states the time is simply now.
  record["next_permitted_at"] = new_state == STALE ? now + MIN_OBSERVATION_GAP_SECONDS : now;
  record["version"] = observation ? or_null(observation->version) : ordered_json(nullptr);
  record["build_id"] = observation ? or_null(observation->build_id) : ordered_json(nullptr);
  record["writes_allowed"] = (observation ? observation->writes_allowed : true) && !is_no_autonomy(new_state);
  // Folding changes the stored history only; the caller still gets the full new record.
  if (!fold_repeat(record)) append_bounded(data_["transitions"], record, TRANSITION_HISTORY);
  apply(new_state, now, reason_code, evidence_codes);
  return record;
}

bool SupervisorState::fold_repeat(const ordered_json& record) {
  if (record["previous_state"] != record["new_state"]) return false;
  ordered_json& history = data_["transitions"];
  if (!history.is_array() || history.empty() || !history.back().is_object()) return false;
  ordered_json& last = history.back();
  // The pid and the evidence are not compared, so repeats that differ only there fold as well.
  // `decided_at` stays at the first occurrence while `last_decided_at` moves on.
  for (const char* key : {"previous_state", "new_state", "reason_code", "action_taken"}) {
    const auto it = last.find(key);
    if (it == last.end() || *it != record[key]) return false;
  }
  count_up(last, "repeated");
  last["last_decided_at"] = record["decided_at"];
  return true;
}

void SupervisorState::record_refusal(std::string_view previous, std::string_view requested,
                                     const std::optional<std::string>& reason_code, std::string_view trigger,
                                     double now) {
  if (refusal_recorded_) return;
  refusal_recorded_ = true;
  try {
    ordered_json event = ordered_json::object();
    event["event"] = "TRANSITION_REFUSED";
    event["previous_state"] = std::string(previous);
    event["requested_state"] = std::string(requested);
    event["reason_code"] = scrubbed_text(reason_code);
    event["trigger"] = scrubbed_text(std::string(trigger));
    event["decision_id"] = decision_id();
    event["wall_time"] = now;
    event["monotonic"] = monotonic_ ? monotonic_->now() : 0.0;
    event["agent_id"] = scrubbed_text(agent_id);
    event["device_id"] = scrubbed_text(device_id);
    count_up(data_, "rejected_transitions");
    data_["last_transition_refused"] = event;
    append_bounded(data_["transition_refusals"], event, REFUSAL_HISTORY);
    // The event is already in the document when the sink runs. If the sink throws, this save is
    // skipped and the event reaches the disk with a later one.
    if (event_sink) event_sink(event);
    save();
  } catch (...) {
    // Recording a refusal is best effort; the refusal itself still stands.
  }
}

}  // namespace tally_agent::supervisor
