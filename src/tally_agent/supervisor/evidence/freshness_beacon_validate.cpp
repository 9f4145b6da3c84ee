// Validation of a beacon against the running process, and the comparison of two beacons.
#include <cmath>
#include <string>

#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent::supervisor {

namespace {

using nlohmann::json;

// Takes the null pointer that member returns for an absent key, so lookups can be passed straight
// in. Unlike falsy, it does not count 0 or false as missing.
bool blank(const json* value) {
  return value == nullptr || value->is_null() || (value->is_string() && value->get<std::string>().empty());
}

// The pointer refers into the record and is usable only while that record lives unchanged.
const json* member(const json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// Whether a value is "false-like" the way a missing setting is (absent, null, 0, "", false).
bool falsy(const json* value) {
  // Must come first: it returns for a null pointer, which the lines below would dereference.
  if (blank(value)) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number()) return value->get<double>() == 0;
  if (value->is_array() || value->is_object()) return value->empty();
  return false;
}

// A whole number the way a strict integer conversion reads it; nothing when not convertible.
std::optional<std::int64_t> as_integer(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_float()) return whole_part(value.get<double>());
  if (value.is_string()) return parse_whole_number(value.get<std::string>());
  return std::nullopt;
}

// Booleans are not numbers here, although as_integer reads them as 1 and 0.
std::optional<double> as_number(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = trim_text(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    std::size_t used = 0;
    try {
      const double d = std::stod(text, &used);
      // std::stod stops at the first character it cannot use, so "12.5x" would pass as 12.5
      // without this length check. Text with no number at all, or one out of range, makes it
      // throw, which ends as nothing.
      if (used != text.size()) return std::nullopt;
      return d;
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const json* value) {
  if (blank(value)) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // Other types are compared by their JSON text, so the number 7 in a record matches an expected
  // "7".
  return value->dump();
}

// Case-folded, with forward slashes read as backslashes, so one image path compares equal
// however it was written.
std::string normal_path(std::string_view path) {
  std::string out = ascii_lower(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

EvidenceVerdict foreign(std::string_view reason) {
  return {std::string(EVIDENCE_FOREIGN_GENERATION), std::string(reason)};
}

}  // namespace

// Works from what makes a record unusable to what makes it another process's: presence, schema,
// identity, then write time. The order decides which reason is reported when several checks would
// fail.
EvidenceVerdict validate(const std::optional<json>& record, const RunningProcess& running) {
  if (!record) return {std::string(EVIDENCE_UNREADABLE), "BEACON_ABSENT"};
  if (!record->is_object()) return {std::string(EVIDENCE_UNREADABLE), "BEACON_CORRUPT"};
  const json& r = *record;

  long long schema = 0;
  for (const char* key : {"schema_version", "schema"}) {
    const json* value = member(r, key);
    // A false-like schema_version gives way to the schema key, so 0 beside a schema of 2 reads as
    // 2. If both are false-like, schema stays 0 and the record is judged legacy; a value that does
    // not convert makes it corrupt.
    if (falsy(value)) continue;
    const auto n = as_integer(*value);
    if (!n) return {std::string(EVIDENCE_UNREADABLE), "BEACON_CORRUPT"};
    schema = *n;
    break;
  }
  if (schema < BEACON_SCHEMA) return {std::string(EVIDENCE_LEGACY_SCHEMA), "BEACON_OLD_SCHEMA"};

  if (!running.pid) return foreign("BEACON_NO_PROCESS");
  // Only an explicit false is refused here; a record without the flag goes on to the checks below.
  // Coming before the pid check, it reports a record flagged incomplete with a null pid as
  // incomplete, not as foreign.
  if (const json* complete = member(r, "identity_complete"); complete && complete->is_boolean() && !complete->get<bool>()) {
    return {std::string(EVIDENCE_IDENTITY_INCOMPLETE), "BEACON_MISSING_METADATA"};
  }

  const json* pid = member(r, "pid");
  const auto beacon_pid = pid ? as_integer(*pid) : std::nullopt;
  if (!beacon_pid) return foreign("BEACON_MISSING_METADATA");
  if (*beacon_pid != *running.pid) return foreign("BEACON_PID_MISMATCH");

  const std::optional<std::string> current_boot = running.compute_boot_id ? boot_id() : running.boot_id;
  const auto beacon_boot = text_of(member(r, "windows_boot_id"));
  // Boot ids are compared only when both sides know one, so an unknown boot time does not reject a
  // record.
  if (current_boot && !current_boot->empty() && beacon_boot && *beacon_boot != *current_boot) {
    return foreign("BEACON_PREVIOUS_BOOT");
  }

  const json* created = member(r, "process_created_at");
  if (running.created_at && !blank(created)) {
    const auto beacon_created = as_number(*created);
    if (!beacon_created) return foreign("BEACON_MISSING_METADATA");
    // The pids are already known to be equal, so a differing start time means the number went to
    // another process. Against a start at 1000.0, a recorded 1000.9 passes and 1001.5 is refused.
    if (std::fabs(*beacon_created - *running.created_at) > BEACON_CREATE_TIME_TOLERANCE_S) {
      return foreign(BEACON_PID_REUSED);
    }
  }

  const auto beacon_exe = text_of(member(r, "executable"));
  // The path check is skipped if either side is unknown; C:/App/X.exe and c:\app\x.EXE count as
  // the same image.
  if (running.executable && !running.executable->empty() && beacon_exe &&
      normal_path(*beacon_exe) != normal_path(*running.executable)) {
    return foreign("BEACON_WRONG_EXECUTABLE");
  }

  const std::pair<const char*, const std::optional<std::string>*> expected[] = {
      {"agent_id", &running.agent_id}, {"device_id", &running.device_id}, {"role", &running.role},
      {"start_nonce", &running.start_nonce}};
  const char* reasons[] = {"BEACON_WRONG_AGENT", "BEACON_WRONG_DEVICE", "BEACON_WRONG_ROLE",
                           "BEACON_GENERATION_CHANGED"};
  // The two arrays are matched by index, so an added expectation needs its reason at the same
  // position and a higher loop bound. An expectation that is absent or empty, or a field missing
  // from the record, skips its comparison; otherwise the texts must be identical, case included.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& want = *expected[i].second;
    const auto have = text_of(member(r, expected[i].first));
    if (want && !want->empty() && have && *have != *want) return foreign(reasons[i]);
  }

  const auto written = beacon_write_time(r);
  if (!written) return {std::string(EVIDENCE_UNREADABLE), "BEACON_CORRUPT"};
  // A record written at 1130 and judged at 1000 lies 130 seconds ahead and is refused; one 100
  // seconds ahead is accepted. Older records give a negative difference and pass.
  if (*written - running.now > BEACON_FUTURE_TOLERANCE_S) return foreign("BEACON_FUTURE_TIMESTAMP");
  return {std::string(EVIDENCE_VALID), std::nullopt};
}

bool same_generation(const std::optional<json>& a, const std::optional<json>& b) {
  if (!a || !b || !a->is_object() || !b->is_object()) return false;
  for (const char* key : {"pid", "start_nonce", "windows_boot_id", "process_created_at"}) {
    const json* x = member(*a, key);
    const json* y = member(*b, key);
    // A key missing from one side only means different generations, while a key missing from both
    // counts as agreement. The values get no tolerance, unlike the creation time in validate.
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x != nullptr && *x != *y) return false;
  }
  return true;
}

// Compares the counters first, then lets the current record's deadline override the plain result.
// Callers must pass the older record first, since a falling counter is reported as corrupt.
ProgressVerdict progress_between(const std::optional<json>& previous, const std::optional<json>& current, double now) {
  if (!previous || !current || !previous->is_object() || !current->is_object()) {
    return {std::string(PROGRESS_UNCOMPARABLE), {}, std::string("only one observation")};
  }
  if (!same_generation(previous, current)) {
    return {std::string(PROGRESS_UNCOMPARABLE), {}, std::string("BEACON_GENERATION_CHANGED")};
  }
  std::vector<std::string> advanced;
  for (const char* key : {"process_sequence", "poll_sequence", "tally_lane_sequence", "heartbeat_sequence"}) {
    const json* before = member(*previous, key);
    const json* after = member(*current, key);
    if (blank(before) || blank(after)) continue;
    const auto b = as_integer(*before);
    const auto a = as_integer(*after);
    if (!a || !b) continue;
    if (*a > *b) advanced.emplace_back(key);
    // One counter that went backwards discards the whole comparison, even if others had advanced.
    // Counters that are blank or do not convert are skipped instead.
    if (*a < *b) return {std::string(PROGRESS_UNCOMPARABLE), {}, std::string("BEACON_CORRUPT")};
  }
  const json* deadline = member(*current, "operation_deadline");
  if (!blank(deadline) && deadline->is_string()) {
    if (const auto until = time_format::parse_iso(deadline->get<std::string>())) {
      // Up to and including the deadline the answer is PROGRESS_ADVANCING even if no counter rose,
      // so advanced may be empty there.
      if (now > *until) {
        bool liveness = false;
        bool lane = false;
        for (const auto& key : advanced) {
          liveness = liveness || key == "process_sequence" || key == "poll_sequence" || key == "heartbeat_sequence";
          lane = lane || key == "tally_lane_sequence";
        }
        // With the deadline at 1600 and now at 1700, process_sequence going from 5 to 6 while
        // tally_lane_sequence stays at 2 is a stall: the loop turns but the operation does not
        // move. If the lane rose too, or nothing rose, the plain result below applies.
        if (liveness && !lane) {
          const auto operation = text_of(member(*current, "current_operation"));
          return {std::string(TALLY_OPERATION_STALLED), advanced, operation};
        }
      } else {
        return {std::string(PROGRESS_ADVANCING), advanced, std::string("within the operation deadline")};
      }
    }
  }
  if (!advanced.empty()) return {std::string(PROGRESS_ADVANCING), advanced, std::nullopt};
  return {std::string(PROGRESS_NONE), {}, std::nullopt};
}

}  // namespace tally_agent::supervisor
