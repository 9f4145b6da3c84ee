// The launch record `installer-launch.json` in the release folder: which process the updater
// started as the installer (or the rollback installer), so that a later start can tell a
// running installer from a failed one. A process counts as that installer only by its
// recorded pid together with its recorded start time, or, when no start time could be
// recorded, by its exact recorded image path; a reused pid is never taken for it. Plain
// functions over files and injected probes; thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tally_agent/update/update_journal.hpp"
#include "tally_agent/update/update_result.hpp"

namespace tally_agent {

// How the updater looks at other processes; tests pass their own.
struct ProcessProbes {
  std::function<bool(int pid)> alive;
  std::function<std::optional<unsigned long long>(int pid)> start_time;
  std::function<std::optional<std::filesystem::path>(int pid)> image_path;

  static ProcessProbes of_this_platform();
};

struct InstallerLaunch {
  double launched_at = 0;  // epoch seconds
  int pid = 0;
  std::string purpose;     // "install" or "rollback"
  std::optional<unsigned long long> process_start;  // the platform's start time of `pid`
  std::string installer_path;                       // the started file, absolute
};

// Writes the record (sorted keys, temporary file and rename) with the start time the probes
// read for `pid` now; RELEASE_ID_INVALID for an unsafe release id, LAUNCH_PURPOSE_INVALID for
// another purpose, LAUNCH_RECORD_WRITE_FAILED when it cannot be written.
UpdateStatus record_installer_launch(const std::filesystem::path& data_dir, const UpdateJournal& journal, int pid,
                                     const std::string& purpose, const std::filesystem::path& installer_path,
                                     const ProcessProbes& probes, double now_epoch);

// The record of the journal's release, or nothing when it is missing or unreadable.
std::optional<InstallerLaunch> read_installer_launch(const std::filesystem::path& data_dir,
                                                     const UpdateJournal& journal);

// True only while the recorded installer itself still runs (see the header's rule).
bool installer_alive(const std::filesystem::path& data_dir, const UpdateJournal& journal, const ProcessProbes& probes);

}  // namespace tally_agent
