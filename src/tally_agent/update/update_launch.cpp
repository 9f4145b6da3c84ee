/*
 * Remembers which installer process was started for a release and later decides whether that same
 * process still runs. The writer stores the pid with the start time and file path in the release's
 * folder; the reader rebuilds the record, and the liveness check compares it with what the probes
 * report now. The journal supplies only the release id that picks the folder.
 */
#include "tally_agent/update/update_launch.hpp"

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {

namespace fs = std::filesystem;
using nlohmann::json;

ProcessProbes ProcessProbes::of_this_platform() {
  return ProcessProbes{
      [](int pid) { return platform::process_exists(pid); },
      [](int pid) { return platform::process_start_ticks(pid); },
      [](int pid) { return platform::process_image_path(pid); },
  };
}

UpdateStatus record_installer_launch(const fs::path& data_dir, const UpdateJournal& journal, int pid,
                                     const std::string& purpose, const fs::path& installer_path,
                                     const ProcessProbes& probes, double now_epoch) {
  if (purpose != "install" && purpose != "rollback") return update_refusal("LAUNCH_PURPOSE_INVALID");
  auto dir = release_dir_or_unknown(data_dir, journal.release_id);
  if (!dir) return dir.error();
  json record = json::object();
  record["launched_at"] = now_epoch;
  record["pid"] = pid;
  record["purpose"] = purpose;
  // Made absolute at launch because a later start may have another working directory; normalising
  // matches the form compared in installer_alive.
  record["installer_path"] = fs::absolute(installer_path).lexically_normal().string();
  const auto started = probes.start_time ? probes.start_time(pid) : std::nullopt;
  record["process_start"] = started ? json(*started) : json(nullptr);
  if (!atomic_write_text(*dir / INSTALLER_LAUNCH_FILE, json_text::sorted_ascii(record), AtomicWriteOptions{.fsync = true})) {
    return update_refusal("LAUNCH_RECORD_WRITE_FAILED");
  }
  return update_ok();
}

std::optional<InstallerLaunch> read_installer_launch(const fs::path& data_dir, const UpdateJournal& journal) {
  const auto dir = release_dir_or_unknown(data_dir, journal.release_id);
  if (!dir) return std::nullopt;
  const auto record = read_json_object_file(*dir / INSTALLER_LAUNCH_FILE);
  if (!record) return std::nullopt;
  InstallerLaunch launch;
  const auto pid = record->find("pid");
  if (pid == record->end() || !pid->is_number_integer()) return std::nullopt;
  const auto pid_value = pid->get<long long>();
  // The pid is the one field that must be valid; the others fall back to their defaults when
  // absent or of another type. The range check comes before the cast so that a large number cannot
  // turn into another process's pid.
  if (pid_value <= 0 || pid_value > INT32_MAX) return std::nullopt;
  launch.pid = static_cast<int>(pid_value);
  if (const auto at = record->find("launched_at"); at != record->end() && at->is_number()) {
    launch.launched_at = at->get<double>();
  }
  if (const auto purpose = record->find("purpose"); purpose != record->end() && purpose->is_string()) {
    launch.purpose = purpose->get<std::string>();
  }
  // Parsed non-negative integers are unsigned; a null or a float leaves the start time empty, and
  // the path comparison decides.
  if (const auto start = record->find("process_start"); start != record->end() && start->is_number_unsigned()) {
    launch.process_start = start->get<unsigned long long>();
  }
  if (const auto path = record->find("installer_path"); path != record->end() && path->is_string()) {
    launch.installer_path = path->get<std::string>();
  }
  return launch;
}

bool installer_alive(const fs::path& data_dir, const UpdateJournal& journal, const ProcessProbes& probes) {
  const auto launch = read_installer_launch(data_dir, journal);
  if (!launch || !probes.alive || !probes.alive(launch->pid)) return false;
  // When both start times are known they settle it: recorded 5000 against 7000 now means the pid
  // was reused, and a matching path does not help.
  if (launch->process_start) {
    const auto now_start = probes.start_time ? probes.start_time(launch->pid) : std::nullopt;
    if (now_start) return *now_start == *launch->process_start;
  }
  // No start time to compare: only the exact file that was started counts.
  if (launch->installer_path.empty() || !probes.image_path) return false;
  const auto image = probes.image_path(launch->pid);
  // The paths are compared as text, without resolving links.
  return image && image->lexically_normal() == fs::path(launch->installer_path).lexically_normal();
}

}  // namespace tally_agent
