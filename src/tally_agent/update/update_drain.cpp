/*
 * Runs the update check on a jittered schedule and, when an update stays deferred too long, asks
 * for a pause in claiming through a request file in the data directory. Each tick applies first
 * and then reads the journal's state; that state, with the time already spent deferred, decides
 * between the long wait, a short retry and a drain. The loop reaches its clock, sleep and
 * randomness through the functions in UpdaterLoop, which PeriodicUpdater fills with real ones on
 * its own thread.
 */
#include "tally_agent/update/update_drain.hpp"

#include <random>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/file_times.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/update/update_idle.hpp"
#include "tally_agent/update/update_journal.hpp"

namespace tally_agent::update_drain {
namespace {

namespace fs = std::filesystem;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.SecureUpdate"); }

fs::path drain_path(const fs::path& data_dir) { return data_dir / UPDATE_DRAIN_FILE; }

// An unreadable journal counts as not deferred: the empty string sends updater_loop back to its
// long wait and ends a drain under way.
std::string state_or_empty(const UpdaterLoop& loop) {
  try {
    auto state = loop.state();
    return state ? state.value() : std::string();
  } catch (...) {
    return {};
  }
}

// Errors and exceptions of a check end here as debug lines, so a failed tick does not end the
// loop; the caller learns what happened from the journal's state instead.
void run_check(const UpdaterLoop& loop, std::string_view failure_line) {
  try {
    auto outcome = loop.apply();
    if (!outcome) logger().debug(failure_line, outcome.error().text());
  } catch (const std::exception& e) {
    logger().debug(failure_line, e.what());
  } catch (...) {
    logger().debug(failure_line, "unknown error");
  }
}

}  // namespace

bool request_drain(const fs::path& data_dir, std::optional<double> now_epoch) {
  const double now = now_epoch ? *now_epoch : time_format::now_epoch();
  nlohmann::json record = {{"requested_at", now}};
  return atomic_write_text(drain_path(data_dir), json_text::canonical(record));
}

void clear_drain(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(drain_path(data_dir), ec);
  if (ec) logger().debug("UPDATE_DRAIN_CLEAR_FAILED %s", ec.message());
}

bool drain_is_requested(const fs::path& data_dir, std::optional<double> now_epoch) {
  return drain_requested(data_dir, now_epoch ? *now_epoch : time_format::now_epoch());
}

bool await_claim_pause(const fs::path& data_dir, double since, WallClock& wall, Sleeper& sleeper, double max_wait_s) {
  const fs::path beacon = data_dir / CONNECTOR_FRESHNESS_FILE;
  const double started = wall.now();
  for (;;) {
    const double now = wall.now();
    const auto written = file_mtime_epoch(beacon);
    // Age is tested before `since`, so a beacon gone stale fails even if it was written after the
    // request. With `since` = 100, a fresh beacon of 99 keeps the poll going and one of 100
    // passes.
    if (!written || now - *written > BEACON_PHASE_MAX_AGE_S) return false;
    if (*written >= since) return true;
    if (now - started >= max_wait_s) return false;
    if (sleeper.sleep_for(CLAIM_PAUSE_POLL_S)) return false;
  }
}

void updater_loop(const UpdaterLoop& loop) {
  // The first check also waits its 45 to 75 minutes; nothing runs at start.
  double wait = static_cast<double>(loop.random_int(static_cast<long long>(HOURLY_MIN_S), static_cast<long long>(HOURLY_MAX_S)));
  // The time since which the journal has been DEFERRED_BUSY; negative: not deferred.
  double deferred_since = -1;
  while (loop.running()) {
    loop.sleep(wait);
    if (!loop.running()) break;
    run_check(loop, "AUTO_UPDATE periodic tick failed (ignored): %s");
    std::string state = state_or_empty(loop);
    if (state != "DEFERRED_BUSY") {
      deferred_since = -1;
      // Also removes a request that was already on disk before this loop began.
      clear_drain(loop.root);
      wait = static_cast<double>(loop.random_int(static_cast<long long>(HOURLY_MIN_S), static_cast<long long>(HOURLY_MAX_S)));
      continue;
    }
    const double now = loop.clock();
    if (deferred_since < 0) deferred_since = now;
    const double waiting_since = deferred_since;
    // Deferred first seen at 0 s and retried every 120 s, the drain starts at about 1800 s, on the
    // fifteenth retry if the checks take no time.
    if (now - waiting_since >= DRAIN_AFTER_S) {
      logger().warning(
          "UPDATE_DRAIN_START | waited %.0f min for a quiet moment - not claiming new commands for up to %.0f s so "
          "the update can install",
          (now - waiting_since) / 60.0, DRAIN_MAX_S);
      // The request carries epoch time because it is read from the file elsewhere, while the
      // drain's length is measured on `clock`.
      request_drain(loop.root, loop.wall ? std::optional<double>(loop.wall()) : std::nullopt);
      const double drain_start = loop.clock();
      while (loop.running() && loop.clock() - drain_start < DRAIN_MAX_S) {
        loop.sleep(DRAIN_POLL_S);
        if (!loop.running()) break;
        run_check(loop, "AUTO_UPDATE drain tick failed (ignored): %s");
        state = state_or_empty(loop);
        if (state != "DEFERRED_BUSY") break;
      }
      clear_drain(loop.root);
      logger().warning("UPDATE_DRAIN_END | state=%s", state);
      // The count starts again, so an update still deferred after a drain waits another
      // DRAIN_AFTER_S before the next one.
      deferred_since = loop.clock();
    }
    wait = DEFERRED_RETRY_S;
  }
}

PeriodicUpdater::PeriodicUpdater(fs::path data_dir, std::function<UpdateResult<std::string>()> apply) {
  thread_ = start_named_thread("auto-updater", [this, data_dir = std::move(data_dir), apply = std::move(apply)]() {
    std::mt19937_64 random{std::random_device{}()};
    const auto monotonic = system_monotonic_clock();
    UpdaterLoop loop;
    loop.apply = apply;
    loop.state = [data_dir]() { return update_journal_state(data_dir); };
    loop.root = data_dir;
    loop.sleep = [this](double s) { sleeper_->sleep_for(s); };
    loop.clock = [monotonic]() { return monotonic->now(); };
    loop.random_int = [&random](long long lo, long long hi) {
      return std::uniform_int_distribution<long long>(lo, hi)(random);
    };
    loop.running = [this]() { return running_.load(); };
    // An exception that left the thread's function would terminate the whole process.
    try {
      updater_loop(loop);
    } catch (const std::exception& e) {
      logger().error("AUTO_UPDATE_ERROR | %s", e.what());
    }
  });
  logger().info("AUTO_UPDATE: periodic updater started (jittered ~hourly checks)");
}

PeriodicUpdater::~PeriodicUpdater() { stop(); }

void PeriodicUpdater::stop() {
  // Cleared before the wake, so the woken loop finds it false and leaves. The join then waits for
  // a check already running to return.
  running_.store(false);
  sleeper_->wake();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tally_agent::update_drain
