/*
 * Settles the update recorded in the journal when the program starts. settle_at_start takes the
 * single-flight lock if there is one, settle_locked loads the journal and after_start picks an
 * outcome from the journal state, the running version and the installer probe. A rollback is
 * launched under that same lock; the other outcomes go to act_on after it is released, which tells
 * the person or starts a background thread. Those threads share threads_mu_ and stopping_, so stop
 * must come before join for a quick end.
 */
#include "tally_agent/update/update_settle.hpp"

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// The outcome of a move, or its refusal.
UpdateResult<std::string> moved(const UpdateResult<UpdateJournal>& result, std::string outcome) {
  // A refused move passes its error on, so the outcome is answered only once the journal move
  // behind it has succeeded.
  if (!result) return result.error();
  return outcome;
}

// Compares the running version with both ends of the journal. The new version running means the
// install worked, whether or not the installer has exited; the old one means it did not; a third
// version leads to ROLLBACK.
UpdateResult<std::string> settle_installing(const fs::path& data_dir, const UpdateJournal& j, const std::string& running,
                                            const std::function<bool(const UpdateJournal&)>& installer_running,
                                            double now) {
  if (running == j.to_version) {
    UpdateJournal current = j;
    // A journal still at INSTALLING passes through INSTALLED first, while one already at
    // INSTALLED, perhaps from a start that stopped between the two moves, goes straight to
    // PROBATION.
    if (current.state == "INSTALLING") {
      auto installed = move_update_journal(data_dir, current, "INSTALLED", std::nullopt, now);
      if (!installed) return installed.error();
      current = std::move(installed).value();
    }
    auto probation = move_update_journal(data_dir, current, "PROBATION", std::nullopt, now);
    if (!probation) return probation.error();
    // A fresh probation starts with no reboots counted against it. A failed removal is ignored,
    // since the journal has already moved.
    if (const auto dir = release_dir_or_unknown(data_dir, j.release_id)) {
      std::error_code ec;
      fs::remove(*dir / PROBATION_REBOOTS_FILE, ec);
    }
    return std::string("PROBATION");
  }
  // This must come before the version checks below: while the installer works, the old version may
  // still be the one running, and that is not yet a failed install.
  if (installer_running && installer_running(j)) return std::string("WAIT_FOR_INSTALLER");
  // The old version already runs, so no installer is needed to go back. Both journal moves are
  // made here, and the outcome is ROLLED_BACK rather than ROLLBACK.
  if (running == j.from_version) {
    auto started = move_update_journal(data_dir, j, "ROLLBACK_STARTED", "INSTALL_DID_NOT_COMPLETE", now);
    if (!started) return started.error();
    return moved(move_update_journal(data_dir, *started, "ROLLED_BACK", "INSTALL_DID_NOT_COMPLETE", now), "ROLLED_BACK");
  }
  return moved(move_update_journal(data_dir, j, "ROLLBACK_STARTED", "VERSION_MISMATCH", now), "ROLLBACK");
}

// Reached when a start finds the journal already at PROBATION, so the process that was being
// sampled ended before its verdict. Only a reboot of the machine excuses that; an ordinary restart
// under the new version leads to ROLLBACK.
UpdateResult<std::string> settle_probation(const fs::path& data_dir, const UpdateJournal& j, const std::string& running,
                                           const std::function<double()>& boot_epoch_of, double now) {
  if (running != j.to_version) {
    if (running == j.from_version) {
      return moved(settle_as_rolled_back(data_dir, j, "REPLACED_DURING_PROBATION", now), "ROLLED_BACK");
    }
    return moved(move_update_journal(data_dir, j, "FAILED_SAFE", "VERSION_CHANGED_DURING_PROBATION", now), "FAILED_SAFE");
  }
  // An unknown boot time becomes 0 and never counts as a reboot. An unreadable entered_at also
  // becomes 0, so any known boot time then counts as later. For example, entered at 1000 and
  // booted at 1500 is a reboot; booted at 900 is a restart of the program alone.
  const double booted = boot_epoch_of ? boot_epoch_of() : 0;
  const double entered = time_format::parse_iso(j.entered_at).value_or(0);
  if (booted > entered && read_release_counter(data_dir, j, PROBATION_REBOOTS_FILE) < MAX_PROBATION_REBOOTS) {
    // The machine restarted under the probation: that is no fault of the new version, so the
    // probation begins anew, a bounded number of times.
    auto counted = count_up_release_counter(data_dir, j, PROBATION_REBOOTS_FILE);
    // The reboot is counted before the probation is renewed. If the count cannot be written the
    // settle stops with that error, because otherwise the limit on renewals would not hold.
    if (!counted) return counted.error();
    // The state stays PROBATION, so the journal is rewritten with a new entered_at instead of
    // being moved. Without the new time, one reboot would excuse every later restart: with a boot
    // at 1500 and a renewal at 1600, a further restart compares 1500 with 1600 and is judged as a
    // restart.
    UpdateJournal again = j;
    again.entered_at = time_format::utc_micros(now);
    if (auto persisted = persist_update_journal(update_journal_path(data_dir), again); !persisted) {
      return persisted.error();
    }
    return std::string("PROBATION");
  }
  return moved(move_update_journal(data_dir, j, "ROLLBACK_STARTED", "RESTART_DURING_PROBATION", now), "ROLLBACK");
}

}  // namespace

UpdateResult<std::string> after_start(const fs::path& data_dir, const std::string& running_version,
                                      const std::function<bool(const UpdateJournal&)>& installer_running,
                                      const std::function<double()>& boot_epoch_of, const WallClock& wall) {
  const auto journal = load_update_journal(update_journal_path(data_dir));
  // An unreadable journal is answered as NONE here; settle_locked loads it beforehand and turns
  // that case into ERROR.
  if (!journal) return std::string("NONE");
  const UpdateJournal& j = *journal;
  const double now = wall.now();
  if (j.state == "INSTALLING" || j.state == "INSTALLED") {
    return settle_installing(data_dir, j, running_version, installer_running, now);
  }
  if (j.state == "PROBATION") return settle_probation(data_dir, j, running_version, boot_epoch_of, now);
  if (j.state == "ROLLBACK_STARTED") {
    // The old version running proves the rollback worked. The error code that caused it is kept,
    // with ROLLED_BACK standing in when none was recorded.
    if (running_version == j.from_version) {
      return moved(settle_as_rolled_back(data_dir, j, j.last_error_code.value_or("ROLLED_BACK"), now), "ROLLED_BACK");
    }
    if (installer_running && installer_running(j)) return std::string("WAIT_FOR_INSTALLER");
    // The attempts are only read here. Once they reach the limit the journal ends at FAILED_SAFE,
    // which stops a rollback that never succeeds from being launched at every start.
    if (read_release_counter(data_dir, j, ROLLBACK_ATTEMPTS_FILE) >= MAX_ROLLBACK_ATTEMPTS) {
      return moved(move_update_journal(data_dir, j, "FAILED_SAFE", "ROLLBACK_FAILED", now), "FAILED_SAFE");
    }
    return std::string("ROLLBACK");
  }
  return std::string("NONE");
}

std::optional<std::string> person_message(const fs::path& data_dir, std::string_view outcome,
                                          const std::string& running_version) {
  const fs::path marker = updates_dir(data_dir) / PERSON_REQUESTED_FILE;
  auto text = read_file_text(marker);
  if (!text) return std::nullopt;
  // A UTF-8 byte order mark, three bytes long, is cut off before the text is parsed as JSON.
  if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
  const auto record = parse_json(*text);
  // A marker that is not a JSON object, or lacks a text value for the key, gives "?", so the
  // person still gets a message.
  auto field = [&](const char* key) {
    if (!record || !record->is_object()) return std::string("?");
    const auto it = record->find(key);
    return it != record->end() && it->is_string() ? it->get<std::string>() : std::string("?");
  };
  std::optional<std::string> message;
  if (outcome == "PROBATION") {
    // Returns before the removal below, so the marker survives for the message that ends the
    // update.
    return "Wexel Connector was updated to v" + running_version +
           ". For the next five minutes it checks itself; you can keep working.";
  }
  if (outcome == "COMMITTED") {
    message = "The update to v" + field("to_version") + " is complete and passed every check.";
  } else if (outcome == "ROLLED_BACK") {
    message = "The update to v" + field("to_version") + " did not pass its checks, so v" + field("from_version") +
              " was put back automatically. Nothing else was changed.";
  } else if (outcome == "FAILED_SAFE") {
    message = "The update to v" + field("to_version") + " could not be completed or undone automatically. v" +
              running_version + " is running. Please tell support.";
  }
  if (message) {
    std::error_code ec;
    fs::remove(marker, ec);
  }
  return message;
}

double boot_epoch() { return platform::boot_time_epoch().value_or(0); }

UpdateSettle::UpdateSettle(UpdateSettleSettings settings, UpdateSettleHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {
  if (settings_.reporter.data_dir.empty()) settings_.reporter.data_dir = settings_.data_dir;
  if (!hooks_.tools.wall) hooks_.tools.wall = hooks_.clocks.wall;
  // Probation keeps only the samples this process wrote, so it must know its own pid.
  if (hooks_.tools.own_pid <= 0) hooks_.tools.own_pid = platform::current_pid();
}

// Stopping first wakes the sleeping threads; joining alone could wait out a whole installer wait
// or probation.
UpdateSettle::~UpdateSettle() {
  stop();
  join();
}

void UpdateSettle::stop() {
  {
    std::lock_guard lock(threads_mu_);
    stopping_ = true;
  }
  if (hooks_.clocks.sleeper) hooks_.clocks.sleeper->wake();
}

// Threads are taken out one at a time and joined without the lock, because a running thread may
// itself call start_thread: the installer wait settles again and can start the probation. After
// stop no thread is added, so the loop ends.
void UpdateSettle::join() {
  while (true) {
    std::thread next;
    {
      std::lock_guard lock(threads_mu_);
      if (threads_.empty()) return;
      next = std::move(threads_.back());
      threads_.pop_back();
    }
    if (next.joinable()) next.join();
  }
}

// The stop flag is checked and the thread stored under one lock, so none slips in after stop. The
// body is wrapped because an exception leaving a thread would end the whole process.
void UpdateSettle::start_thread(std::string name, std::function<void()> body) {
  std::lock_guard lock(threads_mu_);
  if (stopping_) return;
  threads_.push_back(start_named_thread(std::move(name), [body = std::move(body)] {
    try {
      body();
    } catch (const std::exception&) {
      logger().error("SECURE_UPDATE_ERROR | %s", exception_text(std::current_exception()));
    } catch (...) {
      logger().error("SECURE_UPDATE_ERROR | unknown failure");
    }
  }));
}

std::string UpdateSettle::settle_at_start() {
  if (settings_.dev_mode) return "DEV_MODE";
  try {
    if (!report_) report_ = make_update_reporter(settings_.reporter);
    std::string outcome;
    {
      std::unique_lock<std::mutex> flight;
      if (hooks_.single_flight) flight = std::unique_lock(*hooks_.single_flight);
      outcome = settle_locked();
      if (outcome == "ERROR") return outcome;
      logger().info("SECURE_UPDATE: at start -> %s", outcome);
      // The rollback is launched while the lock is still held, so no update check sharing it can
      // run between the decision and the launch.
      if (outcome == "ROLLBACK") {
        const auto result = launch_rollback(settings_.data_dir, hooks_.tools, report_);
        if (!result) {
          logger().error("SECURE_UPDATE: start-up settle failed: %s", result.error().text());
          return "ERROR";
        }
        logger().warning("SECURE_UPDATE: rollback -> %s", *result);
        if (*result == "FAILED_SAFE") tell_person("FAILED_SAFE");
        return outcome;
      }
    }
    // Runs after the lock is released, so showing a message or sending a report does not hold up
    // an update check.
    act_on(outcome);
    return outcome;
  } catch (const std::exception&) {
    logger().error("SECURE_UPDATE: start-up settle failed: %s", exception_text(std::current_exception()));
  } catch (...) {
    logger().error("SECURE_UPDATE: start-up settle failed: %s", "unknown failure");
  }
  return "ERROR";
}

std::string UpdateSettle::settle_locked() {
  const fs::path journal_path = update_journal_path(settings_.data_dir);
  auto journal = load_update_journal(journal_path);
  if (!journal) {
    logger().error("SECURE_UPDATE: could not read the update in flight: %s", journal.error().text());
    return "ERROR";
  }
  // Once this move succeeds, after_start reads the journal again, finds FAILED_SAFE and answers
  // NONE.
  if (journal->state == "BACKING_UP" || journal->state == "BACKED_UP") {
    // The old version stopped after securing its rollback installer and before the installer
    // started: nothing was installed, and the release may be offered again.
    auto failed = move_update_journal(settings_.data_dir, *journal, "FAILED_SAFE", "INTERRUPTED_BEFORE_INSTALL",
                       hooks_.clocks.wall->now());
    if (!failed) {
      logger().error("SECURE_UPDATE: could not read the update in flight: %s", failed.error().text());
      return "ERROR";
    }
  }
  const ProcessProbes probes = hooks_.tools.probes;
  const fs::path data_dir = settings_.data_dir;
  auto decided = after_start(
      data_dir, settings_.running_version,
      [&](const UpdateJournal& j) { return installer_alive(data_dir, j, probes); }, hooks_.boot_epoch,
      *hooks_.clocks.wall);
  if (!decided) {
    logger().error("SECURE_UPDATE: could not read the update in flight: %s", decided.error().text());
    return "ERROR";
  }
  return *decided;
}

void UpdateSettle::act_on(const std::string& outcome) {
  if (outcome == "PROBATION") {
    tell_person("PROBATION");
    report_best_effort(report_, settings_.data_dir, "PROBATION");
    start_thread("update-probation", [this] { run_probation(); });
  } else if (outcome == "WAIT_FOR_INSTALLER") {
    start_thread("update-wait-installer", [this] { wait_for_installer(); });
  } else if (outcome == "ROLLED_BACK" || outcome == "FAILED_SAFE") {
    tell_person(outcome);
  }
}

void UpdateSettle::tell_person(std::string_view outcome) {
  try {
    const auto message = person_message(settings_.data_dir, outcome, settings_.running_version);
    if (message && hooks_.notify) hooks_.notify(*message);
  } catch (...) {
    // A message that cannot be shown changes nothing about the update.
  }
}

// Polls on the monotonic clock, so changes to the wall clock do not alter the limit: 1200 s at 10
// s a poll is about 120 looks. The wait ends when the installer is gone, the journal is unreadable
// or the time is up, and then settles again. An installer still alive at that point can lead to
// another wait.
void UpdateSettle::wait_for_installer() {
  const fs::path journal_path = update_journal_path(settings_.data_dir);
  const double began = hooks_.clocks.monotonic->now();
  while (hooks_.clocks.monotonic->now() - began < INSTALLER_WAIT_MAX_S) {
    const auto journal = load_update_journal(journal_path);
    if (!journal || !installer_alive(settings_.data_dir, *journal, hooks_.tools.probes)) break;
    if (hooks_.clocks.sleeper->sleep_for(INSTALLER_WAIT_POLL_S)) return;
  }
  {
    // The loop can also end without a sleep noticing the stop, and settling again could move the
    // journal or launch an installer while the process closes.
    std::lock_guard lock(threads_mu_);
    if (stopping_) return;
  }
  settle_at_start();
}

// Nothing means interrupted, an empty list means passed, and entries name the problems. A failure
// to measure is returned as a problem, so it is never mistaken for a pass.
std::optional<std::vector<std::string>> UpdateSettle::measure_probation() {
  auto journal = load_update_journal(update_journal_path(settings_.data_dir));
  if (!journal) {
    logger().warning("SECURE_UPDATE: probation could not be measured: %s", journal.error().text());
    return std::vector<std::string>{std::string(PROBATION_UNAVAILABLE)};
  }
  const auto samples = collect_probation_samples(settings_.data_dir, hooks_.tools.own_pid, hooks_.online_probe,
                                                 hooks_.clocks, hooks_.sampling);
  if (samples.interrupted) return std::nullopt;
  const ProbationSummary summary = summarize_probation(samples, hooks_.sampling.progress_age_s);
  const double now = hooks_.clocks.wall->now();
  // With an unreadable entered_at, crashes are counted over the sampled time only: now 2000 with
  // 300 s observed counts from 1700.
  const double since = time_format::parse_iso(journal->entered_at).value_or(now - summary.observed_seconds);
  const fs::path dumps =
      hooks_.crash_dump_dir.empty() ? settings_.data_dir / CRASH_DUMP_DIR : hooks_.crash_dump_dir;
  ProbationInputs inputs;
  inputs.data_dir = settings_.data_dir;
  inputs.program_dir = settings_.program_dir;
  inputs.journal = *journal;
  inputs.summary = summary;
  inputs.task_disabled = !hooks_.task_enabled || !hooks_.task_enabled(settings_.task_name);
  inputs.crash_count = count_probation_crashes(since, now, dumps, hooks_.crash_events);
  const auto evidence = assemble_probation_evidence(inputs);
  if (!evidence) {
    logger().warning("SECURE_UPDATE: probation could not be measured: %s", evidence.error().text());
    return std::vector<std::string>{std::string(PROBATION_UNAVAILABLE)};
  }
  return probation_problems(*evidence);
}

std::string UpdateSettle::run_probation() {
  std::vector<std::string> problems;
  try {
    auto measured = measure_probation();
    // An interrupted sampling proves nothing either way: the next start judges the restart.
    if (!measured) return "PROBATION_INTERRUPTED";
    problems = std::move(*measured);
  } catch (const std::exception&) {
    logger().warning("SECURE_UPDATE: probation could not be measured: %s", exception_text(std::current_exception()));
    problems = {std::string(PROBATION_UNAVAILABLE)};
  }
  {
    std::lock_guard lock(threads_mu_);
    // A stopping process leaves the probation to its next start, which judges the restart.
    if (stopping_) return "PROBATION_INTERRUPTED";
  }
  if (problems.empty()) {
    logger().info("SECURE_UPDATE: probation problems=%s", "none");
  } else {
    logger().info("SECURE_UPDATE: probation problems=%s", problems);
  }
  std::string result;
  {
    // The lock covers only the verdict, not the sampling before it, which would otherwise block
    // update checks throughout.
    std::unique_lock<std::mutex> flight;
    if (hooks_.single_flight) flight = std::unique_lock(*hooks_.single_flight);
    const auto finished = finish_probation(settings_.data_dir, problems, hooks_.tools, report_);
    result = finished ? *finished : "ERROR: " + finished.error().text();
  }
  logger().info("SECURE_UPDATE: probation -> %s", result);
  // Release directories are pruned only after the commit. A launched rollback gets no message
  // here; the version that starts next reports how it ended.
  if (result == "COMMITTED") {
    const auto journal = load_update_journal(update_journal_path(settings_.data_dir));
    if (journal && hooks_.tools.prune_release_dirs) hooks_.tools.prune_release_dirs(settings_.data_dir, journal->release_id);
    tell_person("COMMITTED");
  } else if (result == "FAILED_SAFE") {
    tell_person("FAILED_SAFE");
  }
  return result;
}

}  // namespace tally_agent
