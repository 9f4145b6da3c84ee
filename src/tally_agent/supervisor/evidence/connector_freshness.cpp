/*
 * Fills a beacon record with the identity of one process and writes it, and turns a record read
 * back into an age in seconds. The writer copies a FreshnessWrite into BeaconFields and hands it
 * through build_beacon to write_beacon. Both age functions read the file anew on each call and
 * start from beacon_write_time. The start nonce is the one state kept between calls.
 */
#include "tally_agent/supervisor/evidence/connector_freshness.hpp"

#include <algorithm>

#include "platform/process.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"
#include "tally_agent/supervisor/evidence/process_probes.hpp"

namespace tally_agent::supervisor {

const std::string& start_nonce() {
  static const std::string nonce = new_start_nonce();
  return nonce;
}

bool write_freshness_atomic(const std::filesystem::path& path, const FreshnessWrite& w, double now,
                            std::string* error) {
  try {
    const int pid = w.connector_pid ? *w.connector_pid : platform::current_pid();
    BeaconFields f;
    f.now = now;
    f.agent_id = w.agent_id;
    // An empty device id counts as absent, so the instance id takes its place; if that is empty
    // too, build_beacon writes null and marks the identity incomplete.
    f.device_id = w.device_id && !w.device_id->empty() ? w.device_id : std::optional<std::string>(w.instance_id);
    f.role = w.role;
    f.pid = pid;
    // Creation time and image path are probed for the chosen pid, so they describe connector_pid
    // when one is given, not the calling process.
    f.process_created_at = process_create_time(pid);
    f.executable = process_image_path(pid);
    f.start_nonce = start_nonce();
    f.sequence_number = w.loop_sequence;
    f.phase = w.phase;
    f.command_id = w.command_id;
    f.command_type = w.command_type;
    f.operation_deadline = w.command_deadline;
    f.version = w.connector_version;
    f.instance_id = w.instance_id;
    return write_beacon(path, build_beacon(f), error);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

std::optional<nlohmann::json> read_freshness_record(const std::filesystem::path& path) { return read_beacon(path); }

std::optional<double> read_freshness_age_s(const std::filesystem::path& path, double now) {
  const auto record = read_beacon(path);
  if (!record) return std::nullopt;
  const auto written = beacon_write_time(*record);
  if (!written) return std::nullopt;
  return std::max(0.0, now - *written);
}

std::optional<double> freshness_deadline_age_s(const std::filesystem::path& path, double now) {
  const auto record = read_beacon(path);
  if (!record) return std::nullopt;
  const auto written = beacon_write_time(*record);
  if (!written) return std::nullopt;
  const auto phase = record->find("phase");
  const auto deadline = record->find("command_deadline_at");
  // With a write at 1000 and a deadline at 1600, the result is 0 at 1500 but 601 at 1601: once the
  // deadline passes, the age counts from the write, not from the deadline. A deadline that cannot
  // be parsed gives nothing rather than the plain age.
  if (phase != record->end() && *phase == "COMMAND" && deadline != record->end() && deadline->is_string()) {
    const auto until = time_format::parse_iso(deadline->get<std::string>());
    if (!until) return std::nullopt;
    if (now <= *until) return 0.0;
  }
  return std::max(0.0, now - *written);
}

}  // namespace tally_agent::supervisor
