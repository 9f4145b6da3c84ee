/*
 * Drives the journal on disk from the end of a probation to a commit or a rollback, and starts the
 * saved installer that puts the old version back. finish_probation commits when it is given no
 * problems; otherwise it writes ROLLBACK_STARTED and calls launch_rollback, which reads the
 * journal afresh and acts in that state alone, so a failed start can be repeated by calling it
 * again. Attempts are counted in a file in the release folder, apart from the journal.
 * settle_as_rolled_back closes a rollback through journal moves alone, without starting an
 * installer.
 */
#include "tally_agent/update/update_rollback.hpp"

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

}  // namespace

UpdateResult<UpdateJournal> move_update_journal(const fs::path& data_dir, const UpdateJournal& journal,
                                                std::string_view target, std::optional<std::string> code,
                                                double now) {
  return transition_update_journal(update_journal_path(data_dir), journal, target, std::move(code), nullptr, now);
}

// No release folder, no file, text that does not parse and a number below 1 all read as 0, so a
// caller cannot tell an absent counter from a damaged one.
long long read_release_counter(const fs::path& data_dir, const UpdateJournal& journal, std::string_view file) {
  const auto dir = release_dir_or_unknown(data_dir, journal.release_id);
  if (!dir) return 0;
  const auto text = read_file_text(*dir / file);
  if (!text) return 0;
  const auto value = parse_whole_number(*text);
  return value && *value > 0 ? *value : 0;
}

// Writes one more than read_release_counter gives: `2` becomes 3, and an unparsable file starts
// again at 1. The sum saturates instead of overflowing. Reading and writing are separate steps, so
// overlapping calls could lose a count.
UpdateResult<long long> count_up_release_counter(const fs::path& data_dir, const UpdateJournal& journal,
                                                 std::string_view file) {
  const auto dir = release_dir_or_unknown(data_dir, journal.release_id);
  if (!dir) return dir.error();
  const long long next = saturating_add(read_release_counter(data_dir, journal, file), 1);
  if (!atomic_write_text(*dir / file, std::to_string(next), AtomicWriteOptions{.fsync = true})) {
    return update_refusal("UPDATE_COUNTER_WRITE_FAILED");
  }
  return next;
}

UpdateResult<UpdateJournal> settle_as_rolled_back(const fs::path& data_dir, const UpdateJournal& journal,
                                                  const std::string& cause, double now) {
  UpdateJournal current = journal;
  if (current.state != "ROLLBACK_STARTED") {
    auto started = move_update_journal(data_dir, current, "ROLLBACK_STARTED", cause, now);
    if (!started) return started;
    current = std::move(started).value();
  }
  // A code already in the journal wins over `cause`: a rollback begun with code A and settled here
  // with cause B ends as ROLLED_BACK with A.
  const std::string code = current.last_error_code.value_or(cause);
  return move_update_journal(data_dir, current, "ROLLED_BACK", code, now);
}

UpdateResult<std::string> launch_rollback(const fs::path& data_dir, const InstallerTools& tools,
                                          const std::optional<UpdateReportAction>& report) {
  auto journal = load_update_journal(update_journal_path(data_dir));
  if (!journal) return journal.error();
  if (journal->state != "ROLLBACK_STARTED") return std::string("NOT_ROLLING_BACK");
  const double now = tools.wall->now();
  // Counted before the start, so a start that kills the process still uses up an attempt.
  const auto attempts = count_up_release_counter(data_dir, *journal, ROLLBACK_ATTEMPTS_FILE);
  // An attempt that cannot be counted is not made; otherwise failing starts could go on past the
  // limit.
  if (!attempts) return attempts.error();

  // An absent lookup tool counts as no installer. Either way the rollback ends in FAILED_SAFE at
  // once, without using up the remaining attempts.
  const auto installer = tools.saved_installer ? tools.saved_installer(data_dir, journal->from_version) : std::nullopt;
  if (!installer) {
    auto failed = move_update_journal(data_dir, *journal, "FAILED_SAFE", "ROLLBACK_INSTALLER_MISSING", now);
    if (!failed) return failed.error();
    return std::string("FAILED_SAFE");
  }
  // Sent before the start, because the exit action further down may end the process.
  report_best_effort(report, data_dir, "ROLLBACK_STARTED");

  // Begins as a refusal, so an absent tool or refused arguments take the same path as a start that
  // failed.
  UpdateResult<int> started = update_refusal("ROLLBACK_LAUNCH_FAILED");
  // The installer must wait for this very process: 0 names it, never "no process at all".
  const int own_pid = tools.own_pid > 0 ? tools.own_pid : platform::current_pid();
  auto args = tools.installer_args ? tools.installer_args(own_pid, std::nullopt)
                                   : UpdateResult<std::vector<std::string>>(update_refusal("ROLLBACK_LAUNCH_FAILED"));
  if (args && tools.start_installer) {
    std::vector<std::string> argv{installer->string()};
    argv.insert(argv.end(), args->begin(), args->end());
    started = tools.start_installer(argv);
  }
  if (!started) {
    logger().warning("SECURE_UPDATE: rollback installer could not be started: %s", started.error().text());
    // With a limit of 3, failures one and two leave the journal in ROLLBACK_STARTED for another
    // try, and the third moves it to FAILED_SAFE.
    if (*attempts >= MAX_ROLLBACK_ATTEMPTS) {
      auto failed = move_update_journal(data_dir, *journal, "FAILED_SAFE", "ROLLBACK_LAUNCH_FAILED", now);
      if (!failed) return failed.error();
      return std::string("FAILED_SAFE");
    }
    return std::string("ROLLBACK_LAUNCH_FAILED");
  }
  if (auto recorded = record_installer_launch(data_dir, *journal, *started, "rollback", *installer, tools.probes, now);
      !recorded) {
    // The installer runs already; without the record the next start tries it again.
    logger().warning("SECURE_UPDATE: rollback launch could not be recorded: %s", recorded.error().text());
  }
  if (tools.exit_for_installer) tools.exit_for_installer();
  return std::string("ROLLBACK_INSTALLER_STARTED");
}

UpdateResult<std::string> finish_probation(const fs::path& data_dir, const std::vector<std::string>& problems,
                                           const InstallerTools& tools,
                                           const std::optional<UpdateReportAction>& report) {
  auto journal = load_update_journal(update_journal_path(data_dir));
  if (!journal) return journal.error();
  if (journal->state != "PROBATION") return std::string("NOT_IN_PROBATION");
  const double now = tools.wall->now();
  if (problems.empty()) {
    auto committed = move_update_journal(data_dir, *journal, "COMMITTED", std::nullopt, now);
    if (!committed) return committed.error();
    if (tools.prune_saved_installers) {
      // Both ends of the update stay in the keep list, so the version just left can still be
      // reinstalled from its saved installer.
      tools.prune_saved_installers(data_dir, {committed->from_version, committed->to_version});
    }
    report_best_effort(report, data_dir, "COMMITTED");
    return std::string("COMMITTED");
  }
  std::string code = problems.front().substr(0, ROLLBACK_CODE_MAX_CHARS);
  // Must be on disk before the launch: launch_rollback loads the journal itself and answers
  // NOT_ROLLING_BACK in any other state.
  auto rolling = move_update_journal(data_dir, *journal, "ROLLBACK_STARTED", std::move(code), now);
  if (!rolling) return rolling.error();
  return launch_rollback(data_dir, tools, report);
}

}  // namespace tally_agent
