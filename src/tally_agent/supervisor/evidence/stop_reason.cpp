/*
 * Keeps one marker file that says which run is alive and, once it stops, why, so that the next run
 * can tell a labelled end from a sudden one. start_run reads the previous marker and replaces it,
 * alive refreshes its time, record_stop or another process's mark_ended_by_other labels it, and
 * back removes the label. Each change to the file is made under a MarkerLock, while mu_ guards the
 * fields that heartbeat_fields reports. The two locks are taken one after the other, not nested,
 * and code holding mu_ must not call a method that takes it again.
 */
#include "tally_agent/supervisor/evidence/stop_reason.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <future>

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent::supervisor {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// Cuts to whole seconds: 1700000000.9 is stamped as 1700000000.
std::string stamp(double now) { return time_format::utc_isoformat(std::floor(now)); }

// Holds an flock on run_marker.lock for the scope: one read-modify-write of the marker at a
// time across processes. Without the lock file the write still goes ahead.
class MarkerLock {
 public:
  explicit MarkerLock(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    fd_ = ::open((dir / std::string(RUN_MARKER_LOCK_FILE)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks until the holder lets go. Each MarkerLock opens the file anew, so threads of one
    // process exclude each other too, and nesting two for the same directory in one thread would
    // hang.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~MarkerLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  MarkerLock(const MarkerLock&) = delete;
  MarkerLock& operator=(const MarkerLock&) = delete;

 private:
  int fd_ = -1;
};

fs::path marker_path(const fs::path& dir) { return dir / std::string(RUN_MARKER_FILE); }

// Nothing for an absent file; an unreadable one or JSON other than an object reads as an
// empty object (a previous run that recorded nothing).
std::optional<ordered_json> read_marker(const fs::path& dir, bool* present = nullptr) {
  std::error_code ec;
  const bool exists = fs::exists(marker_path(dir), ec);
  if (present) *present = exists;
  if (!exists) return std::nullopt;
  auto marker = read_ordered_json_file(marker_path(dir));
  if (!marker || !marker->is_object()) return ordered_json::object();
  return marker;
}

bool write_marker(const fs::path& dir, const ordered_json& marker) {
  return atomic_write_text(marker_path(dir), json_text::spaced(marker));
}

// A marker without an integer pid gives nothing, which compares unequal to a real pid, so the
// callers that check ownership leave it alone.
std::optional<int> pid_of(const ordered_json& marker) {
  const auto it = marker.find("pid");
  if (it == marker.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

bool has_reason(const ordered_json& marker) {
  const auto it = marker.find("stop_reason");
  return it != marker.end() && it->is_string() && !it->get<std::string>().empty();
}

}  // namespace

void mark_ended_by_other(const fs::path& data_dir, int pid, const std::string& reason, double now) {
  try {
    MarkerLock lock(data_dir);
    bool present = false;
    auto marker = read_marker(data_dir, &present);
    // Checked under the lock: if a new connector has written its marker meanwhile, the pid differs
    // and that marker stays unlabelled. A reason already there is kept.
    if (!marker || marker->empty() || pid_of(*marker) != pid || has_reason(*marker)) return;
    (*marker)["stop_reason"] = reason;
    (*marker)["stopped_at"] = stamp(now);
    write_marker(data_dir, *marker);
  } catch (...) {
  }
}

std::optional<int> marker_pid(const fs::path& data_dir) {
  const auto marker = read_marker(data_dir);
  return marker ? pid_of(*marker) : std::nullopt;
}

StopReasons::StopReasons(std::shared_ptr<WallClock> wall, int pid)
    : wall_(std::move(wall)), pid_(pid > 0 ? pid : platform::current_pid()) {}

StopReasons::~StopReasons() {
  if (going_away_thread_.joinable()) going_away_thread_.join();
}

// Hands out a copy so that callers do their file work without holding mu_.
std::optional<fs::path> StopReasons::dir() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (data_dir_.empty()) return std::nullopt;
  return data_dir_;
}

bool StopReasons::started() const { return dir().has_value(); }

StopReasons& process_stop_reasons() {
  static StopReasons* reasons = new StopReasons();  // outlives every thread that records a reason
  return *reasons;
}

std::optional<ordered_json> StopReasons::start_run(const fs::path& data_dir, const std::string& version) {
  const double now = wall_->now();
  std::optional<ordered_json> last;
  {
    MarkerLock file_lock(data_dir);
    // Reading the old marker and writing the new one share one lock, so a label from
    // mark_ended_by_other lands either before this read and is reported, or after the write, where
    // it must match the new pid.
    const auto previous = read_marker(data_dir);
    if (previous) {
      const auto& p = *previous;
      ordered_json record = ordered_json::object();
      const bool clean = has_reason(p);
      record["reason"] = clean ? p["stop_reason"] : ordered_json(std::string(NO_CLEAN_EXIT));
      // Without a recorded stop, alive_at is the last moment the run is known to have lived: a
      // marker refreshed at 10:05 and holding no reason is reported as NO_CLEAN_EXIT at 10:05.
      record["at"] = clean && p.contains("stopped_at") ? p["stopped_at"] : p.value("alive_at", ordered_json(nullptr));
      record["version"] = p.value("version", ordered_json(nullptr));
      record["pid"] = p.value("pid", ordered_json(nullptr));
      if (!clean) record["note"] = "the previous run ended without saying why: crash, power cut or forced close";
      last = record;
    }
    ordered_json marker{{"pid", pid_}, {"version", version}, {"started_at", stamp(now)}, {"alive_at", stamp(now)}};
    if (!write_marker(data_dir, marker)) logger().warning("STOP_REASON_MARKER_FAILED %s", "write failed");
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    data_dir_ = data_dir;
    last_stop_ = last;
    going_away_.reset();
    delivered_.reset();
  }
  if (last) {
    logger().info("PREVIOUS_RUN_ENDED | reason=%s at=%s version=%s", (*last)["reason"], (*last)["at"],
                  (*last)["version"]);
  }
  return last;
}

void StopReasons::alive() {
  const auto known = dir();
  if (!known) return;
  const fs::path& d = *known;
  MarkerLock lock(d);
  auto marker = read_marker(d);
  // Once a reason is recorded the time is no longer refreshed, until clear_stop removes the
  // reason.
  if (!marker || pid_of(*marker) != pid_ || has_reason(*marker)) return;
  (*marker)["alive_at"] = stamp(wall_->now());
  write_marker(d, *marker);
}

void StopReasons::record_stop(const std::string& reason) {
  const auto known = dir();
  if (!known) return;
  const fs::path& d = *known;
  MarkerLock lock(d);
  auto marker = read_marker(d);
  if (!marker || marker->empty()) marker = ordered_json{{"pid", pid_}};
  if (has_reason(*marker) && pid_of(*marker) == pid_) return;  // the first reason wins
  (*marker)["stop_reason"] = reason;
  (*marker)["stopped_at"] = stamp(wall_->now());
  if (!write_marker(d, *marker)) logger().warning("STOP_REASON_WRITE_FAILED %s", "write failed");
  logger().info("CONNECTOR_GOING_AWAY | reason=%s", reason);
}

// Undoes record_stop for a run that carries on: alive() refreshes again, and a sudden end later on
// reads as NO_CLEAN_EXIT.
void StopReasons::clear_stop() {
  const auto known = dir();
  if (!known) return;
  const fs::path& d = *known;
  MarkerLock lock(d);
  auto marker = read_marker(d);
  if (!marker || pid_of(*marker) != pid_) return;
  marker->erase("stop_reason");
  marker->erase("stopped_at");
  (*marker)["alive_at"] = stamp(wall_->now());
  write_marker(d, *marker);
}

void StopReasons::set_sender(std::function<void()> sender) {
  std::lock_guard<std::mutex> lock(mu_);
  sender_ = std::move(sender);
}

ordered_json StopReasons::heartbeat_fields() const {
  std::lock_guard<std::mutex> lock(mu_);
  ordered_json fields = ordered_json::object();
  if (last_stop_) fields["last_stop"] = *last_stop_;
  if (going_away_) fields["going_away"] = *going_away_;
  return fields;
}

void StopReasons::going_away(const std::string& reason, double send_budget_s, bool wait) {
  // The reason goes to the marker before the send, so it does not depend on the sender finishing.
  record_stop(reason);
  std::function<void()> sender;
  {
    std::lock_guard<std::mutex> lock(mu_);
    going_away_ = ordered_json{{"reason", reason}, {"at", stamp(wall_->now())}};
    // Copied so that it runs without mu_ held; a sender that calls heartbeat_fields has to take
    // that lock itself.
    sender = sender_;
  }
  // One going-away send at a time; the earlier one had its budget.
  if (going_away_thread_.joinable()) going_away_thread_.join();
  // Shared with the thread, which may outlast this call: a wait that uses up its budget leaves the
  // send running, to be joined by the next going_away or the destructor.
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  {
    std::lock_guard<std::mutex> lock(mu_);
    going_away_done_ = finished;
  }
  going_away_thread_ = start_named_thread("going-away", [this, sender, reason, done] {
    try {
      if (sender) {
        sender();
        std::lock_guard<std::mutex> lock(mu_);
        delivered_ = reason;
      }
    } catch (const std::exception& e) {
      logger().debug("GOING_AWAY_SEND_FAILED %s", e.what());
    } catch (...) {
      logger().debug("GOING_AWAY_SEND_FAILED %s", "unknown error");
    }
    // Set on success and failure alike, so a waiter learns that the send is over, not that it was
    // delivered.
    done->set_value();
  });
  if (wait) finished.wait_for(std::chrono::duration<double>(send_budget_s));
}

bool StopReasons::wait_going_away(double budget_s) {
  std::shared_future<void> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done = going_away_done_;
  }
  if (!done.valid()) return true;
  return done.wait_for(std::chrono::duration<double>(budget_s)) == std::future_status::ready;
}

void StopReasons::back(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (going_away_) {
      ordered_json record = *going_away_;
      record["back_at"] = stamp(wall_->now());
      last_stop_ = record;
      going_away_.reset();
    }
  }
  // Called after the block above has released mu_: clear_stop locks it again through dir(), and
  // std::mutex is not recursive.
  clear_stop();
  logger().info("CONNECTOR_BACK | reason=%s", reason);
}

void StopReasons::note_standby(double asleep_s) {
  if (asleep_s < STANDBY_THRESHOLD_S) return;
  const double now = wall_->now();
  std::string went;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (going_away_) return;
    if (last_stop_ && last_stop_->value("reason", "") == "SLEEP" && last_stop_->contains("back_at")) {
      const auto back_at = time_format::parse_iso((*last_stop_)["back_at"].is_string()
                                                      ? (*last_stop_)["back_at"].get<std::string>()
                                                      : std::string());
      // A SLEEP that ended moments ago is taken as this same sleep: back 100 s ago is skipped,
      // back 150 s ago is noted as a new standby. A back_at that does not parse does not hold the
      // note back.
      if (back_at && std::fabs(now - *back_at) < SAME_SLEEP_WINDOW_S) return;
    }
    went = stamp(now - asleep_s);
    last_stop_ = ordered_json{{"reason", "STANDBY"},
                              {"at", went},
                              {"back_at", stamp(now)},
                              {"asleep_s", static_cast<long long>(asleep_s)}};
  }
  logger().info("CONNECTOR_BACK | reason=WOKE_FROM_STANDBY asleep_min=%.0f went=%s", asleep_s / 60.0, went);
}

std::optional<double> asleep_total_s(const BootClock& boot, const MonotonicClock& monotonic) {
  // The boot clock runs on during suspend and the monotonic clock does not: 5000 s minus 4400 s
  // means 600 s asleep. The clocks are read one after the other, so without sleep the difference
  // can fall just below zero and is raised to 0. This is a running total, while note_standby takes
  // the length of one sleep.
  const double total = boot.now() - monotonic.now();
  return total < 0 ? 0.0 : total;
}

}  // namespace tally_agent::supervisor
