/*
 * Defines the beacon record from both ends: build_beacon turns BeaconFields into a JSON object,
 * write_beacon serialises it and replaces the file, read_beacon loads it back and
 * beacon_write_time extracts its time. The boot id and start nonce made here help to mark which
 * process generation wrote a record. No state is kept between calls, so the counters and the phase
 * must come from the caller each time. validate, progress_between and freshness_deadline_age_s
 * look up these key names, so a key renamed here must be renamed there too.
 */
#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"

#include <cmath>

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent::supervisor {

namespace {

using nlohmann::json;

json text_or_null(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  return *text;
}

bool blank(const json& value) { return value.is_null() || (value.is_string() && value.get<std::string>().empty()); }

}  // namespace

std::string boot_id_from_boot_time(double boot_epoch_seconds) {
  // Round half to even, as the identifier is defined.
  const double tens = boot_epoch_seconds / 10.0;
  // In the default rounding mode 1700000015 gives 170000001.5 and so boot-170000002, and
  // 1700000025 gives 170000002.5 and also boot-170000002, because a tie goes to the even
  // neighbour.
  return "boot-" + std::to_string(static_cast<long long>(std::nearbyint(tens)));
}

std::optional<std::string> boot_id() {
  const auto boot = platform::boot_time_epoch();
  if (!boot) return std::nullopt;
  return boot_id_from_boot_time(*boot);
}

std::string new_start_nonce() {
  // Without secure random bytes there is no nonce: the beacon then reads as incomplete, which
  // the supervisor never believes, rather than carrying a guessable one.
  return random_hex(16).value_or("");
}

json build_beacon(const BeaconFields& f) {
  json record = json::object();
  const int pid = f.pid ? *f.pid : platform::current_pid();
  const std::optional<std::string> boot = f.compute_boot_id ? boot_id() : f.boot_id;
  // An empty nonce is treated like a missing one. A caller whose records are to be compared must
  // pass the same nonce each time, since same_generation requires it to be equal.
  const std::string nonce = f.start_nonce && !f.start_nonce->empty() ? *f.start_nonce : new_start_nonce();
  // Upper-casing lets a caller pass "command" and still match the exact comparison with "COMMAND",
  // both below and in freshness_deadline_age_s.
  const std::string phase = ascii_upper(f.phase);
  const bool command = phase == "COMMAND";
  const std::string written = time_format::utc_isoformat(f.now);

  record["schema_version"] = BEACON_SCHEMA;
  record["agent_id"] = text_or_null(f.agent_id);
  record["device_id"] = text_or_null(f.device_id);
  record["role"] = f.role.empty() ? std::string("connector") : f.role;
  record["pid"] = pid;
  record["connector_pid"] = pid;
  record["process_created_at"] = f.process_created_at ? json(*f.process_created_at) : json(nullptr);
  record["executable"] = text_or_null(f.executable);
  record["windows_boot_id"] = text_or_null(boot);
  record["start_nonce"] = nonce;
  bool complete = true;
  // Runs after the assignments above because record[key] would insert a null for a key not yet
  // set. One null or empty value is enough: without an executable path the flag is false, and
  // validate answers EVIDENCE_IDENTITY_INCOMPLETE.
  for (const char* key : {"agent_id", "device_id", "role", "pid", "process_created_at", "windows_boot_id",
                          "executable", "start_nonce"}) {
    complete = complete && !blank(record[key]);
  }
  record["identity_complete"] = complete;
  // One counter goes out under four names; progress_between compares the one called
  // process_sequence.
  record["loop_sequence"] = f.sequence_number;
  record["sequence_number"] = f.sequence_number;
  record["process_sequence"] = f.sequence_number;
  record["process_progress_counter"] = f.sequence_number;
  record["poll_sequence"] = f.poll_sequence;
  record["heartbeat_sequence"] = f.heartbeat_sequence;
  record["tally_lane_sequence"] = f.tally_lane_sequence;
  record["tally_lane_progress_counter"] = f.tally_lane_progress_counter;
  record["written_at_utc"] = written;
  record["ts"] = written;
  record["phase"] = phase;
  // Null outside COMMAND even if the caller left a type or deadline in the fields, so
  // progress_between applies no deadline to an idle record.
  record["current_operation"] = command ? text_or_null(f.command_type) : json(nullptr);
  record["operation_deadline"] = command ? text_or_null(f.operation_deadline) : json(nullptr);
  if (command) {
    record["command_id"] = f.command_id.value_or("");
    record["command_type"] = f.command_type.value_or("");
    // The key is left out when there is no deadline, and freshness_deadline_age_s then reports the
    // plain age even during a command.
    if (f.operation_deadline) record["command_deadline_at"] = *f.operation_deadline;
  }
  record["operation_started_at"] = nullptr;
  record["version"] = f.version.empty() ? std::string("0.0.0") : f.version;
  record["connector_version"] = record["version"];
  record["build_commit"] = nullptr;
  record["instance_id"] = f.instance_id;
  return record;
}

std::string beacon_text(const json& record) { return json_text::sorted_ascii(record); }

bool write_beacon(const std::filesystem::path& path, const json& record, std::string* error) {
  // The record is forced to disk before it replaces the last one; the folder is not synced, as
  // a beacon lost to a power cut only reads as no evidence.
  return atomic_write_text(path, beacon_text(record),
                           AtomicWriteOptions{/*fsync=*/true, /*owner_only=*/true, /*sync_directory=*/false}, error);
}

std::optional<json> read_beacon(const std::filesystem::path& path) {
  try {
    auto record = read_json_object_file(path);
    if (!record) return std::nullopt;
    return record;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> beacon_write_time(const json& record) {
  // The first key with a non-blank value decides. A missing or empty written_at_utc passes the
  // search on to ts, but a value of another type, or text that does not parse, ends it without
  // trying ts.
  for (const char* key : {"written_at_utc", "ts"}) {
    const auto it = record.find(key);
    if (it == record.end() || blank(*it)) continue;
    if (!it->is_string()) return std::nullopt;
    return time_format::parse_iso(it->get<std::string>());
  }
  return std::nullopt;
}

}  // namespace tally_agent::supervisor
