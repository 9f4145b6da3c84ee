// The settle at start: whichever version starts after an update hand-over reads the journal
// first and settles the update in flight from what is true now. The new version begins its
// probation (sampled on the background thread "update-probation", then committed or rolled
// back), the old version finds the install undone, a version that must not stay starts the
// previous version's saved installer and closes, and a start that comes while the installer
// still works waits for it on "update-wait-installer" and settles again. The settle never
// touches a program file and never throws into the start of the program.
// One UpdateSettle per process; settle_at_start may be called from any thread, and it and the
// end of probation take the updater's single-flight lock. The destructor stops and joins the
// background threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/update/update_events.hpp"
#include "tally_agent/update/update_probation.hpp"
#include "tally_agent/update/update_rollback.hpp"

namespace tally_agent {

inline constexpr double INSTALLER_WAIT_MAX_S = 1200;
inline constexpr double INSTALLER_WAIT_POLL_S = 10;

// The settle decision for this start: PROBATION, ROLLBACK, WAIT_FOR_INSTALLER, ROLLED_BACK,
// FAILED_SAFE or NONE (also for a corrupt journal); may move the journal. `boot_epoch` answers
// when the machine last started (0 when unknown).
UpdateResult<std::string> after_start(const std::filesystem::path& data_dir, const std::string& running_version,
                                      const std::function<bool(const UpdateJournal&)>& installer_running,
                                      const std::function<double()>& boot_epoch, const WallClock& wall);

// The text for the person who asked for the update (only while updates/person-requested.json
// exists), or nothing. The messages of COMMITTED, ROLLED_BACK and FAILED_SAFE delete the marker.
std::optional<std::string> person_message(const std::filesystem::path& data_dir, std::string_view outcome,
                                          const std::string& running_version);

// When this machine last started, in epoch seconds; 0 when it cannot be learnt.
double boot_epoch();

struct UpdateSettleSettings {
  std::filesystem::path data_dir;
  std::filesystem::path program_dir;  // the folder of the running executable
  std::string task_name;              // the logon entry the installer registers
  std::string running_version;
  bool dev_mode = false;              // not the installed, packaged program
  UpdateReporterSettings reporter;    // base URL, agent id, token, device id, terms revision
};

struct UpdateSettleHooks {
  InstallerTools tools;
  Clocks clocks;
  std::function<double()> boot_epoch = [] { return tally_agent::boot_epoch(); };
  // Shows a text to the person without waiting for an answer; absent: texts are dropped.
  std::function<void(const std::string&)> notify;
  // Whether the cloud's host answers (probation's online proof).
  std::function<bool()> online_probe;
  // Whether the logon entry of that name exists and is enabled; absent counts as disabled.
  std::function<bool(const std::string& task_name)> task_enabled;
  CrashEventCounter crash_events;
  std::filesystem::path crash_dump_dir;  // empty: CRASH_DUMP_DIR in the data directory
  ProbationSampling sampling;
  // The updater's single-flight lock, shared with the update checks; null: none.
  std::mutex* single_flight = nullptr;
};

class UpdateSettle {
 public:
  UpdateSettle(UpdateSettleSettings settings, UpdateSettleHooks hooks);
  ~UpdateSettle();
  UpdateSettle(const UpdateSettle&) = delete;
  UpdateSettle& operator=(const UpdateSettle&) = delete;

  // DEV_MODE, ERROR, NONE, PROBATION, ROLLBACK, WAIT_FOR_INSTALLER, ROLLED_BACK or FAILED_SAFE.
  std::string settle_at_start();
  // The probation from sampling to its end; answers finish_probation's result (or
  // PROBATION_INTERRUPTED when the process is stopping). Run by "update-probation".
  std::string run_probation();
  // Ends the background waits early (an interrupted probation leaves the journal as it is).
  void stop();
  // Waits until the background threads started so far have ended.
  void join();

 private:
  std::string settle_locked();
  void act_on(const std::string& outcome);
  void tell_person(std::string_view outcome);
  std::optional<std::vector<std::string>> measure_probation();  // nothing: interrupted
  void wait_for_installer();
  void start_thread(std::string name, std::function<void()> body);

  UpdateSettleSettings settings_;
  UpdateSettleHooks hooks_;
  std::optional<UpdateReportAction> report_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace tally_agent
