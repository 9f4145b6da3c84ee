/*
 * Ties the updater to the running process: it fills in defaults, builds the check requests and the
 * settle object, and owns the threads around them. A check flows from request(), which reads the
 * identity, to apply_update_if_available, whether it comes from a person, the start-up thread or
 * the periodic updater. The settle object is built on first use and then kept for the runner's
 * lifetime. `mu_` guards that object, the periodic updater and the thread list; waiting for
 * threads is done outside it.
 */
#include "tally_agent/update/update_runner.hpp"

#include <utility>

#include "platform/autostart.hpp"
#include "platform/process.hpp"
#include "tally_agent/cloud/url_text.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/tally/governance/tally_port_manager.hpp"
#include "tally_agent/update/update_flight.hpp"
#include "tally_agent/update/update_install.hpp"

namespace tally_agent {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.SecureUpdate"); }

constexpr int kCloudProbePort = 443;
constexpr double kCloudProbeTimeoutS = 3;

}  // namespace

bool cloud_host_answers(const std::string& base_url) {
  const auto parts = split_url(base_url);
  if (!parts) return false;
  std::string host = parts->host;
  // An IPv6 host loses its URL brackets, `[::1]` becoming `::1`; the size test leaves a bare `[]`
  // as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The port probe reads an empty host as this machine; a URL without a host proves nothing.
  if (host.empty()) return false;
  // The port is fixed: a port written in `base_url` has no influence on the probe.
  return tally_port_open(host, kCloudProbePort, kCloudProbeTimeoutS);
}

UpdateRunnerHooks UpdateRunnerHooks::of_this_platform() {
  UpdateRunnerHooks hooks;
  hooks.settle.tools = installer_tools_of_this_platform();
  // The logon entry is the one the tray registers, so a good update never fails on its name.
  hooks.settle.task_enabled = [](const std::string& entry) { return platform::autostart_enabled(entry); };
  return hooks;
}

UpdateRunner::UpdateRunner(UpdateRunnerSettings settings, UpdateRunnerHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {
  if (settings_.program_dir.empty()) settings_.program_dir = platform::executable_path().parent_path();
  if (settings_.running_version.empty()) settings_.running_version = build_version();
  // Filled after the settings default, so the checks and the settle name the same version unless
  // the hooks bring their own.
  if (hooks_.runtime.running_version.empty()) hooks_.runtime.running_version = settings_.running_version;
  if (!hooks_.register_exit_hook) return;
  // The hook is registered process-wide, so it captures copies of the two callbacks and not
  // `this`; it can still run after the runner is gone.
  register_exit_hook([record = settings_.record_stop_reason, before = settings_.before_exit] {
    // Each step is a courtesy: the installer waits for this process whatever happens.
    try {
      if (record) record("UPDATE");
    } catch (...) {
    }
    try {
      if (before) before();
    } catch (...) {
    }
  });
}

UpdateRunner::~UpdateRunner() { stop(); }

// Turns an absent or throwing source into an empty identity, so callers need no error path of
// their own.
UpdateIdentity UpdateRunner::identity() const {
  if (!settings_.identity) return {};
  try {
    return settings_.identity();
  } catch (const std::exception&) {
    logger().warning("SECURE_UPDATE: update identity unreadable: %s", exception_text(std::current_exception()));
  } catch (...) {
  }
  return {};
}

UpdateCheckRequest UpdateRunner::request(bool person, std::function<bool(const std::string&)> confirm) const {
  const UpdateIdentity who = identity();
  UpdateCheckRequest r;
  r.base_url = who.base_url;
  r.agent_id = who.agent_id;
  r.token = who.token;
  r.device_id = who.device_id;
  r.data_dir = settings_.data_dir;
  r.terms_revision = settings_.terms_revision;
  r.task_name = settings_.logon_entry;
  r.person = person;
  // A confirm callback passed with an unattended check is dropped, so such a check never waits for
  // an answer.
  r.confirm = person ? std::move(confirm) : nullptr;
  return r;
}

// Builds the settle object once, under `mu_`, and hands out the same one afterwards. The identity
// and the probe's address are therefore those of the first call, unlike in the checks. The
// identity callback runs with `mu_` held and must not call back into a method that locks it, as
// the mutex is not recursive.
UpdateSettle& UpdateRunner::settle() {
  std::lock_guard lock(mu_);
  if (!settle_) {
    const UpdateIdentity who = identity();
    UpdateSettleSettings s;
    s.data_dir = settings_.data_dir;
    s.program_dir = settings_.program_dir;
    s.task_name = settings_.logon_entry;
    s.running_version = settings_.running_version;
    // Needs a packaged test that says no; without a test the run counts as packaged.
    s.dev_mode = hooks_.runtime.packaged && !hooks_.runtime.packaged();
    s.reporter = UpdateReporterSettings{who.base_url,
                                        who.agent_id,
                                        who.token,
                                        who.device_id,
                                        settings_.terms_revision,
                                        settings_.data_dir,
                                        hooks_.runtime.trusted_keys_path,
                                        hooks_.runtime.ca_bundle,
                                        settings_.running_version,
                                        hooks_.runtime.build_id};
    UpdateSettleHooks h = hooks_.settle;
    // A hook that was injected wins; the settings only fill the gap.
    if (!h.notify) h.notify = settings_.notify;
    if (!h.online_probe) h.online_probe = [base = who.base_url] { return cloud_host_answers(base); };
    // The settle and the end of probation wait for the same lock the checks only try.
    h.single_flight = &update_flight_mutex();
    settle_ = std::make_unique<UpdateSettle>(std::move(s), std::move(h));
  }
  return *settle_;
}

std::string UpdateRunner::settle_at_start() {
  try {
    return settle().settle_at_start();
  } catch (...) {
    logger().error("SECURE_UPDATE: start-up settle failed: %s", exception_text(std::current_exception()));
    return "ERROR";
  }
}

// apply_update_if_available already turns standard exceptions into text; this catch adds what is
// thrown while the request is built and exceptions of other types.
std::string UpdateRunner::check(bool person, std::function<bool(const std::string& to_version)> confirm) {
  try {
    return apply_update_if_available(request(person, std::move(confirm)), hooks_.runtime);
  } catch (...) {
    const std::string text = exception_text(std::current_exception());
    logger().warning("SECURE_UPDATE: refused/failed; current version retained: %s", text);
    return "ERROR: " + text;
  }
}

void UpdateRunner::start_background_check() {
  std::lock_guard lock(mu_);
  // The thread uses `this`, so it must end before the members do; the destructor sees to that
  // through stop().
  checks_.push_back(start_named_thread("startup-update-check", [this] { (void)check(false); }));
}

void UpdateRunner::start_periodic_updater() {
  std::lock_guard lock(mu_);
  if (periodic_) return;
  // The tray's own check, logged as every check is; its answer matters to the loop only through
  // the journal state it reads afterwards.
  auto apply = [this]() -> UpdateResult<std::string> { return check(false); };
  periodic_ = hooks_.periodic ? hooks_.periodic(settings_.data_dir, std::move(apply))
                              : std::make_unique<update_drain::PeriodicUpdater>(settings_.data_dir, std::move(apply));
}

// Takes one thread at a time out of the list and joins it without the lock, so other calls are not
// held up by a slow check. The list is looked at again after each join, which also picks up a
// check started meanwhile.
void UpdateRunner::join() {
  while (true) {
    std::thread next;
    {
      std::lock_guard lock(mu_);
      if (checks_.empty()) break;
      next = std::move(checks_.back());
      checks_.pop_back();
    }
    if (next.joinable()) next.join();
  }
  // A plain pointer is enough outside the lock, because `settle_` is never reset or replaced once
  // built.
  UpdateSettle* settle = nullptr;
  {
    std::lock_guard lock(mu_);
    settle = settle_.get();
  }
  if (settle) settle->join();
}

void UpdateRunner::stop() {
  std::unique_ptr<update_drain::PeriodicUpdater> periodic;
  UpdateSettle* settle = nullptr;
  {
    std::lock_guard lock(mu_);
    // Moving the updater out makes a second stop() find nothing to stop.
    periodic = std::move(periodic_);
    settle = settle_.get();
  }
  if (periodic) periodic->stop();
  // Asked to stop before join(), which would otherwise wait for the settle's background work to
  // run its full course.
  if (settle) settle->stop();
  join();
}

}  // namespace tally_agent
