/*
 * Passes requests and results between processes as small JSON files in the data directory, where
 * the existence of a request file is itself the message. Peeking leaves a file in place, while
 * taking reads it and then deletes it, so a request is normally acted on once. The safe-mode part
 * reads the supervisor's state file, words its reason for people and decides from the reason, the
 * storage state and the crash dump times whether safe mode may end by itself.
 */
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"

#include <cmath>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/state_counter.hpp"

namespace tally_agent::supervisor_safe_mode {
namespace fs = std::filesystem;

namespace {

fs::path file_in(const fs::path& data_dir, std::string_view name) { return data_dir / std::string(name); }

bool write_object(const fs::path& path, const ordered_json& object) {
  return atomic_write_text(path, json_text::spaced(object));
}

bool file_exists(const fs::path& path) {
  // The error_code overload reports a failed lookup as false instead of throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

// A file that exists reads as its object, or as an empty request when it cannot be read or
// parsed: a garbled request is still a request.
std::optional<ordered_json> read_request(const fs::path& path) {
  // Nothing means no request at all; the empty objects below mean a request whose details are
  // lost. Callers must keep the two apart.
  if (!file_exists(path)) return std::nullopt;
  const auto text = read_file_text(path);
  if (!text) return ordered_json::object();
  auto parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) return ordered_json::object();
  return parsed;
}

std::optional<ordered_json> take_request(const fs::path& path) {
  auto request = read_request(path);
  if (!request) return std::nullopt;
  std::error_code ec;
  // Removal comes after reading, and its error is dropped: the request is still answered if the
  // file could not be deleted.
  fs::remove(path, ec);
  return request;
}

// Accepts finite numbers only, so that time comparisons never meet NaN or infinity.
std::optional<double> number_of(const ordered_json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

ordered_json request_record(double now, int pid) {
  ordered_json record = ordered_json::object();
  record["requested_at"] = now;
  record["requested_by_pid"] = pid;
  return record;
}

}  // namespace

// A code without its own sentence is shown as it stands, so a new reason code still gives readable
// text.
std::string plain_reason(const std::optional<std::string>& reason_code) {
  if (!reason_code || reason_code->empty()) return "an older connector version switched it off without recording why";
  if (*reason_code == "CRASH_LOOP") return "the connector crashed 3 times in 10 minutes";
  if (*reason_code == "CONSECUTIVE_CAP") return "two restarts in a row did not bring the connector back";
  if (*reason_code == "EVIDENCE_STORAGE_BLOCKED") return "the connector crashed while the disk was nearly full";
  return "reason recorded as " + *reason_code;
}

std::string plain_reason(const ordered_json& reason_code) {
  if (reason_code.is_null()) return plain_reason(std::optional<std::string>());
  if (reason_code.is_string()) return plain_reason(std::optional<std::string>(reason_code.get<std::string>()));
  // Other JSON kinds are shown by their compact text: a stored 7 gives "reason recorded as 7".
  return plain_reason(std::optional<std::string>(json_text::compact(reason_code)));
}

std::optional<SafeModeStatus> read_safe_mode(const fs::path& data_dir) {
  const auto state = read_ordered_json_file(file_in(data_dir, SUPERVISOR_STATE_FILE));
  if (!state || !state->is_object()) return std::nullopt;
  const auto it = state->find("state");
  if (it == state->end() || !it->is_string() || it->get<std::string>() != SAFE_MODE_STATE) return std::nullopt;
  SafeModeStatus status;
  // A missing key becomes null here, which plain_reason and automatic_release_reason both treat as
  // nothing recorded.
  status.since = state->value("entered_at", ordered_json());
  status.reason_code = state->value("reason_code", ordered_json());
  return status;
}

bool request_resume(const fs::path& data_dir, double now, int pid) {
  return write_object(file_in(data_dir, RESUME_REQUEST_FILE), request_record(now, pid));
}

std::optional<ordered_json> take_resume_request(const fs::path& data_dir) {
  return take_request(file_in(data_dir, RESUME_REQUEST_FILE));
}

bool request_stand_down(const fs::path& data_dir, double now, int pid) {
  return write_object(file_in(data_dir, STAND_DOWN_FILE), request_record(now, pid));
}

bool stand_down_requested(const fs::path& data_dir) { return file_exists(file_in(data_dir, STAND_DOWN_FILE)); }

bool clear_stand_down(const fs::path& data_dir, std::string* error) {
  std::error_code ec;
  fs::remove(file_in(data_dir, STAND_DOWN_FILE), ec);
  // Removing a file that does not exist sets no error, so clearing twice still answers true.
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  return true;
}

bool request_repair(const fs::path& data_dir, double now, int pid, std::string_view kind) {
  ordered_json record = ordered_json::object();
  record["requested_at"] = now;
  record["kind"] = std::string(kind);
  record["requested_by_pid"] = pid;
  return write_object(file_in(data_dir, REPAIR_REQUEST_FILE), record);
}

std::optional<ordered_json> peek_repair_request(const fs::path& data_dir) {
  return read_request(file_in(data_dir, REPAIR_REQUEST_FILE));
}

std::int64_t note_repair_waited(const fs::path& data_dir, const ordered_json& request) {
  // Copies the whole request so that its kind and requester survive the rewrite; anything but an
  // object starts from an empty record. The file must stay in place between waits, hence peek
  // first and take only when the repair is to run.
  ordered_json record = request.is_object() ? request : ordered_json::object();
  const std::int64_t waits = count_up(record, "busy_waits");
  write_object(file_in(data_dir, REPAIR_REQUEST_FILE), record);
  return waits;
}

std::optional<ordered_json> take_repair_request(const fs::path& data_dir) {
  return take_request(file_in(data_dir, REPAIR_REQUEST_FILE));
}

bool write_repair_result(const fs::path& data_dir, ordered_json result, double now) {
  // Setting a key on a JSON array or string would throw, so any other kind is replaced by an empty
  // object first.
  if (!result.is_object()) result = ordered_json::object();
  result["written_at"] = now;
  return write_object(file_in(data_dir, REPAIR_RESULT_FILE), result);
}

std::optional<ordered_json> peek_repair_result(const fs::path& data_dir) {
  auto result = read_ordered_json_file(file_in(data_dir, REPAIR_RESULT_FILE));
  if (!result || !result->is_object()) return std::nullopt;
  return result;
}

std::optional<ordered_json> take_recent_repair_result(const fs::path& data_dir, double now, double max_age_s) {
  const fs::path path = file_in(data_dir, REPAIR_RESULT_FILE);
  auto result = read_ordered_json_file(path);
  std::error_code ec;
  // Deletes before judging, so a garbled or outdated result is cleared away as well and does not
  // turn up at the next call.
  if (file_exists(path)) fs::remove(path, ec);
  if (!result || !result->is_object()) return std::nullopt;
  double written_at = 0;
  if (const auto it = result->find("written_at"); it != result->end()) written_at = number_of(*it).value_or(0);
  // With the default 600 seconds, a result written at 1000 is still answered at 1600 and dropped
  // at 1601.
  if (now - written_at > max_age_s) return std::nullopt;
  return result;
}

// For an entry at 1000, a window of 600 and a slack of 60, dumps from 340 to 1060 count. The slack
// after the entry admits a dump whose time lies slightly later than the recorded entry.
int crashes_near(const std::vector<double>& dump_times, const ordered_json& entered_at, double window_s,
                 double slack_s) {
  const auto entry = number_of(entered_at);
  if (!entry) return 0;
  int count = 0;
  for (const double t : dump_times) {
    if (t >= *entry - window_s - slack_s && t <= *entry + slack_s) ++count;
  }
  return count;
}

// A storage block ends once storage is fine again. An unrecorded reason ends only if the dumps do
// not bear out a crash loop: with a limit of 3, two dumps near the entry release it and three keep
// it. Any other recorded reason stays until a person acts.
std::optional<std::string> automatic_release_reason(const ordered_json& reason_code, const ordered_json& entered_at,
                                                    bool storage_ok, const std::vector<double>& dump_times,
                                                    int crash_loop_count, double crash_loop_window_s) {
  const bool recorded = reason_code.is_string() && !reason_code.get<std::string>().empty();
  if (recorded && reason_code.get<std::string>() == "EVIDENCE_STORAGE_BLOCKED") {
    if (storage_ok) return std::string(STORAGE_RECOVERED);
    return std::nullopt;
  }
  // Null and the empty string both count as unrecorded. A number or other JSON kind does not, and
  // falls through to the final return.
  if (reason_code.is_null() || (reason_code.is_string() && !recorded)) {
    if (crashes_near(dump_times, entered_at, crash_loop_window_s) < crash_loop_count) {
      return std::string(NO_CRASH_EVIDENCE);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tally_agent::supervisor_safe_mode
