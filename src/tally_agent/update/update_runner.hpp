// The self-update as the tray and run roles carry it: one UpdateRunner per process settles the
// update in flight at start, starts the start-up check ("startup-update-check") and the
// periodic updater ("auto-updater"), answers a person's "Check for updates", and owns the
// exit hook that the hand-over and the rollback run just before the process ends for the
// installer (the stop reason UPDATE first, then the role's own courtesy, such as stopping the
// tray icon). Every check reads the update identity anew, so a PC paired after start updates
// without a restart. The settle, every check and the end of probation share the one update
// single-flight lock. Public calls are thread-safe; stop() (or the destructor) ends the
// background threads and joins them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tally_agent/update/update_drain.hpp"
#include "tally_agent/update/update_runtime.hpp"
#include "tally_agent/update/update_settle.hpp"

namespace tally_agent {

// Who this installation is towards the release API; holds the token: never log it.
struct UpdateIdentity {
  std::string base_url;
  std::string agent_id;
  std::string token;
  std::string device_id;
};

struct UpdateRunnerSettings {
  std::filesystem::path data_dir;
  std::filesystem::path program_dir;  // empty: the folder of the running executable
  std::string terms_revision;         // the terms this program accepts
  std::string running_version;        // empty: this build's version
  // The logon entry the tray registers; probation checks that it still exists and is enabled.
  std::string logon_entry;
  // Read at each check and at the settle; absent or failing: an empty identity (the check
  // then refuses with UPDATE_IDENTITY_MISSING and nothing changes).
  std::function<UpdateIdentity()> identity;
  // Shows a text to the person without waiting (tray role); absent: texts are dropped (run role).
  std::function<void(const std::string& text)> notify;
  // Records why the process stops ("UPDATE") before it ends for the installer; failures ignored.
  std::function<void(const std::string& reason)> record_stop_reason;
  // The role's last courtesy before the process ends for the installer (the tray's icon stop).
  std::function<void()> before_exit;
};

// What the runner runs on; production takes every default. Tests inject the release API's
// trust (keys, CA), clocks, the installer tools and the process's own evidence.
struct UpdateRunnerHooks {
  UpdateRuntime runtime;     // packaged test, keys, CA, version, build id, clock, hand-over
  UpdateSettleHooks settle;  // installer tools, clocks, probes, task check, online probe
  // Registers the exit hook process-wide (exit_for_installer runs it); off for in-process tests.
  bool register_exit_hook = true;
  // The periodic updater's thread; empty: update_drain::PeriodicUpdater on real clocks.
  std::function<std::unique_ptr<update_drain::PeriodicUpdater>(
      const std::filesystem::path& data_dir, std::function<UpdateResult<std::string>()> apply)>
      periodic;

  // The hooks of the installed program: the platform's installer tools and process probes,
  // its logon-entry check, a TCP probe of the cloud's host on port 443, real clocks.
  static UpdateRunnerHooks of_this_platform();
};

// Whether a TCP connection to the host of `base_url` on port 443 opens within 3 s (probation's
// online proof); false without a host.
bool cloud_host_answers(const std::string& base_url);

class UpdateRunner {
 public:
  UpdateRunner(UpdateRunnerSettings settings, UpdateRunnerHooks hooks = UpdateRunnerHooks::of_this_platform());
  ~UpdateRunner();
  UpdateRunner(const UpdateRunner&) = delete;
  UpdateRunner& operator=(const UpdateRunner&) = delete;

  // Settles the update in flight; never throws (its worst outcome is ERROR, logged as
  // "SECURE_UPDATE: start-up settle failed: ..."). May end the process for a rollback.
  std::string settle_at_start();
  // One check on "startup-update-check", so a slow network never holds back the start.
  void start_background_check();
  // The "auto-updater" thread; a second call changes nothing.
  void start_periodic_updater();
  // One check now: the outcome code, or "ERROR: <text>". `confirm` (a person's check) asks
  // before the hand-over and marks the update as the person's.
  std::string check(bool person, std::function<bool(const std::string& to_version)> confirm = nullptr);

  // Ends the periodic updater and the settle's background waits, and joins every thread.
  void stop();
  // Waits until the threads started so far have ended (the probation included).
  void join();

 private:
  UpdateCheckRequest request(bool person, std::function<bool(const std::string&)> confirm) const;
  UpdateIdentity identity() const;
  UpdateSettle& settle();

  UpdateRunnerSettings settings_;
  UpdateRunnerHooks hooks_;
  std::mutex mu_;
  std::unique_ptr<UpdateSettle> settle_;
  std::unique_ptr<update_drain::PeriodicUpdater> periodic_;
  std::vector<std::thread> checks_;
};

}  // namespace tally_agent
