// The update check of the tray and run roles: one check decides from the journal and the
// cloud's answer whether to report, stage, hand over or leave things be, and answers an
// outcome code; every refusal happens before anything on the PC changes. All checks of one
// process (start-up, periodic, a person's) enter the update single-flight lock. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/update/update_install.hpp"
#include "tally_agent/update/update_result.hpp"

namespace tally_agent {

struct UpdateCheckRequest {
  std::string base_url;
  std::string agent_id;
  std::string token;
  std::filesystem::path data_dir;
  std::string terms_revision;  // the accepted terms revision
  std::string task_name;       // the per-user logon task (read by probation)
  std::string device_id;
  bool person = false;
  std::function<bool(const std::string& to_version)> confirm;  // a person's Yes/No; empty: none
};

// What the check runs on; production takes every default.
struct UpdateRuntime {
  // Whether this is the installed, packaged program (a development run never updates).
  std::function<bool()> packaged = is_packaged_run;
  std::filesystem::path trusted_keys_path;  // empty: the shipped release_keys.json
  std::string ca_bundle;                    // empty: the system's store
  std::string running_version;              // empty: this build's version
  std::string build_id;                     // empty: this build's id
  double client_timeout_s = 30;
  std::shared_ptr<WallClock> wall = system_wall_clock();
  HandOver hand_over;  // its report action is built by the check

  // True when the program runs from an installed package (its data files stand in
  // `_internal/tally_agent` beside the executable).
  static bool is_packaged_run();
};

// Outcomes: DEV_MODE, UPDATE_IN_PROGRESS, RELEASE_NO_LONGER_OFFERED, NONE,
// TERMS_ACCEPTANCE_REQUIRED, RELEASE_PREVIOUSLY_FAILED and those of begin_install. Errors:
// UPDATE_HTTPS_REQUIRED, UPDATE_IDENTITY_MISSING, UPDATE_JOURNAL_CORRUPT_RECENT, the key
// file's, the client's, the manifest's and staging's codes, a refused journal move. A staged
// release survives only a re-check that got no usable answer (is_transport_failure); any
// other refusal of it, and any refusal of begin_install's own check, ends it FAILED_SAFE with
// that code and is answered as that error.
UpdateResult<std::string> check_stage_and_launch(const UpdateCheckRequest& request,
                                                 const UpdateRuntime& runtime = UpdateRuntime());

// The tray's and run's entry: logs "SECURE_UPDATE: <outcome>" and answers it, or logs the
// refusal and answers "ERROR: <text>".
std::string apply_update_if_available(const UpdateCheckRequest& request, const UpdateRuntime& runtime = UpdateRuntime());

// One check on the background thread "startup-update-check"; the caller joins it.
std::thread start_background_update_check(UpdateCheckRequest request, UpdateRuntime runtime = UpdateRuntime());

}  // namespace tally_agent
