/*
 * Runs one update check from the offer to the hand-over. check_stage_and_launch tests its
 * preconditions, takes the single-flight lock and reads the journal, whose state picks the path: a
 * process-owning state ends the check, a staged release is asked about again and installed, and
 * otherwise a new offer is fetched, staged and installed. Both install paths end in begin_install
 * with the same prepared hand-over. apply_update_if_available flattens the result to one logged
 * string, and start_background_update_check runs that on a thread.
 */
#include "tally_agent/update/update_runtime.hpp"

#include "platform/process.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/update/secure_update_client.hpp"
#include "tally_agent/update/update_events.hpp"
#include "tally_agent/update/update_flight.hpp"
#include "tally_agent/update/update_journal.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.SecureUpdate"); }

// Makes the success type explicit: a bare literal would need two user-defined conversions to
// become an UpdateResult, which a return statement does not allow.
UpdateResult<std::string> outcome(std::string code) { return code; }

// The journal as the check acts on it: a corrupt one is set aside once it is old enough.
UpdateResult<UpdateJournal> load_or_quarantine(const fs::path& journal_path, double now) {
  auto loaded = load_update_journal(journal_path);
  // Corruption is the one error handled here; any other goes back to the caller with the file
  // untouched.
  if (loaded || loaded.code() != "UPDATE_JOURNAL_CORRUPT") return loaded;
  auto moved = quarantine_stale_corrupt_journal(journal_path, now);
  if (!moved) return moved.error();
  if (moved.value()) logger().warning("SECURE_UPDATE: set a corrupt update journal aside as %s", moved.value()->string());
  // Read again whether or not a file was moved, so a corrupt journal too recent to set aside still
  // stops the check.
  return load_update_journal(journal_path);
}

}  // namespace

bool UpdateRuntime::is_packaged_run() {
  std::error_code ec;
  // The overload with an error code answers false on a failure, so a folder that cannot be
  // examined counts as not packaged.
  return fs::is_directory(platform::executable_path().parent_path() / "_internal" / "tally_agent", ec);
}

UpdateResult<std::string> check_stage_and_launch(const UpdateCheckRequest& request, const UpdateRuntime& runtime) {
  if (runtime.packaged && !runtime.packaged()) return outcome("DEV_MODE");
  if (!is_https_url(request.base_url)) return update_refusal("UPDATE_HTTPS_REQUIRED");
  if (request.agent_id.empty() || request.token.empty()) return update_refusal("UPDATE_IDENTITY_MISSING");

  // Tried, not waited for: a check that meets another one answers at once instead of queueing
  // behind it.
  auto flight = UpdateFlight::try_enter();
  if (!flight) return outcome("UPDATE_IN_PROGRESS");

  WallClock& wall = *runtime.wall;
  const fs::path journal_path = update_journal_path(request.data_dir);
  auto loaded = load_or_quarantine(journal_path, wall.now());
  if (!loaded) return loaded.error();
  UpdateJournal journal = std::move(loaded).value();

  const UpdateReporterSettings installation{request.base_url,   request.agent_id,  request.token,
                                            request.device_id,  request.terms_revision, request.data_dir,
                                            runtime.trusted_keys_path, runtime.ca_bundle, runtime.running_version,
                                            runtime.build_id};
  auto settings = update_client_settings(installation, runtime.client_timeout_s);
  if (!settings) return settings.error();
  const SecureUpdateClient client(settings.value(), runtime.wall);

  // A copy, since `runtime` is const and the trust, reporter, person flag and confirm callback
  // belong to this one request. A clock already set in the hand-over is kept.
  HandOver hand_over = runtime.hand_over;
  hand_over.trust = ReleaseTrust{client.settings().trusted_keys, client.settings().running_version,
                                 client.settings().terms_revision};
  hand_over.report = make_update_reporter(installation);
  hand_over.person = request.person;
  hand_over.confirm = request.confirm;
  if (!hand_over.wall) hand_over.wall = runtime.wall;

  // Tested before any request for an offer, so a journal owned by an installation in progress is
  // neither moved nor staged over.
  if (is_process_owning_state(journal.state)) return outcome("UPDATE_IN_PROGRESS");

  if ((journal.state == "VERIFIED" || journal.state == "DEFERRED_BUSY") && !journal.release_id.empty()) {
    // A release already staged: ask whether it is still offered. Only an ask that got no
    // usable answer keeps it; a refusal of the answer (a downgrade now, an expired or badly
    // signed release, an installer off this cloud) ends it.
    auto again = client.check(wall.now());
    if (again) {
      const auto& manifest = again->manifest;
      // With release A staged and B now offered, A moves to FAILED_SAFE and this check ends. B is
      // not staged here; a later check can take it, since its id differs from the failed one.
      if (again->action != "UPDATE" || !manifest || manifest->release_id != journal.release_id) {
        auto moved = transition_update_journal(journal_path, journal, "FAILED_SAFE", "RELEASE_NO_LONGER_OFFERED",
                                               nullptr, wall.now());
        if (!moved) return moved.error();
        return outcome("RELEASE_NO_LONGER_OFFERED");
      }
    } else if (is_transport_failure(again.code())) {
      // Falls through to begin_install below: a network failure does not hold back a release that
      // is already staged.
      logger().info("SECURE_UPDATE: re-check failed (%s); the staged release stays", again.error().text());
    } else {
      logger().warning("SECURE_UPDATE: re-check refused the staged release %s: %s", journal.release_id,
                       again.error().text());
      // The refusal's own code goes into the journal, where a later check reads it to decide
      // whether this release may be tried again.
      auto moved = transition_update_journal(journal_path, journal, "FAILED_SAFE", again.code(), nullptr, wall.now());
      if (!moved) return moved.error();
      return again.error();
    }
    if (journal.state == "DEFERRED_BUSY") {
      // Reporting is best effort: neither its result nor an exception may stop the installation.
      try {
        (void)report_state_once(client, request.data_dir, journal, "DEFERRED_BUSY");
      } catch (...) {
      }
    }
    return begin_install(request.data_dir, journal, hand_over);
  }

  try {
    (void)report_terminal_once(client, request.data_dir, journal);
  } catch (...) {
  }
  auto checked = client.check(wall.now());
  if (!checked) return checked.error();
  // Any other action is a normal outcome and is returned word for word as the answer of the check.
  if (checked->action != "UPDATE" || !checked->manifest) return outcome(checked->action);
  const ReleaseManifest& manifest = *checked->manifest;

  // Blocks a repeat of the same release after a rollback or failure, unless the recorded code is
  // retryable. A different release id passes whatever the last one's fate.
  if (manifest.release_id == journal.release_id &&
      (journal.state == "ROLLED_BACK" || journal.state == "FAILED_SAFE") && !is_retryable_failure(journal.last_error_code)) {
    return outcome("RELEASE_PREVIOUSLY_FAILED");
  }

  // Runs before staging and spares the offered release's folder, so older folders do not take up
  // space beside the new download.
  prune_release_dirs(request.data_dir, manifest.release_id);
  auto staged = client.stage(manifest);
  if (!staged) return staged.error();
  // `journal` was loaded before staging, so the report and the hand-over use the file as it stands
  // now.
  auto verified = load_update_journal(journal_path);
  if (!verified) return verified.error();
  try {
    (void)client.report_event(verified->release_id, update_event_payload(*verified, "VERIFIED"));
  } catch (...) {
  }
  return begin_install(request.data_dir, *verified, hand_over);
}

// A refusal without a message shows its code, as in `ERROR: UPDATE_HTTPS_REQUIRED`. Exceptions not
// derived from std::exception pass through to the caller.
std::string apply_update_if_available(const UpdateCheckRequest& request, const UpdateRuntime& runtime) {
  try {
    auto result = check_stage_and_launch(request, runtime);
    if (result) {
      logger().info("SECURE_UPDATE: %s", *result);
      return *result;
    }
    logger().warning("SECURE_UPDATE: refused/failed; current version retained: %s", result.error().text());
    return "ERROR: " + result.error().text();
  } catch (const std::exception& e) {
    logger().warning("SECURE_UPDATE: refused/failed; current version retained: %s", e.what());
    return std::string("ERROR: ") + e.what();
  }
}

// Request and runtime are moved into the thread, which may outlive the caller's own objects. The
// caller must join or detach the returned thread, as destroying a joinable std::thread terminates
// the program.
std::thread start_background_update_check(UpdateCheckRequest request, UpdateRuntime runtime) {
  return start_named_thread("startup-update-check", [request = std::move(request), runtime = std::move(runtime)]() {
    (void)apply_update_if_available(request, runtime);
  });
}

}  // namespace tally_agent
