/*
 * Decides whether another start or restart may happen now, and carries that memory across
 * supervisor processes. `allow` only judges: it drops attempts older than an hour and tests the
 * caps, so the count grows only when `record` is called for an attempt. Health and cloud
 * observations clear the run of attempts in a row but leave the hourly history alone. `snapshot`
 * and `restore` turn the same members into JSON and back, and the save and load functions wrap
 * that in a file. A failed read or write ends in a warning and not in an exception.
 */
#include "tally_agent/supervisor/restart_limiter.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"

namespace tally_agent::supervisor {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr double kHour = 3600.0;
constexpr int kMaxCount = std::numeric_limits<int>::max();

std::string whole(double seconds) { return std::to_string(static_cast<long long>(std::llround(seconds))); }

// Anything but a string that parses as ISO time throws, which `restore` catches.
double parse_time(const json& value) {
  const auto t = value.is_string() ? time_format::parse_iso(value.get<std::string>()) : std::nullopt;
  if (!t) throw std::invalid_argument("not an ISO time");
  return *t;
}

// A count as the file holds it: a whole number from 0 up to what an int holds; anything else
// (a negative count, one past the range) is garbled.
int whole_number(const json& value) {
  // The comparison is made in 64 bits before the cast, so 2147483648 is refused here instead of
  // wrapping to a negative int.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxCount)) {
    return static_cast<int>(value.get<std::uint64_t>());
  }
  // The JSON library reports unsigned numbers as integers too, so they are excluded here; a large
  // one already refused above must not be read again as signed. A fraction such as 2.0 matches
  // neither branch and throws.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
      value.get<std::int64_t>() <= kMaxCount) {
    return static_cast<int>(value.get<std::int64_t>());
  }
  throw std::invalid_argument("not a count");
}

// Stops at the largest int, because overflowing a signed int is undefined behaviour.
int plus_one(int count) { return count < kMaxCount ? count + 1 : count; }

}  // namespace

// Relies on `record` appending in time order, so the oldest attempt is in front and the loop can
// stop at the first recent one. An attempt exactly 3600 s old still counts.
void RestartLimiter::prune(double now) {
  while (!history_.empty() && history_.front() < now - kHour) history_.pop_front();
}

RestartDecision RestartLimiter::allow(double now) {
  prune(now);
  RestartDecision d;
  d.attempts_last_hour = static_cast<int>(history_.size());
  d.consecutive = consecutive_;
  // The caps are tested in a fixed order and the first hit gives the code, so a connector that has
  // used up its attempts in a row reports that even when the hourly cap or the gap would refuse
  // too.
  if (consecutive_ >= max_consecutive) {
    d.allowed = false;
    d.code = "CONSECUTIVE_CAP";
    d.reason = "connector failed to recover after " + std::to_string(max_consecutive) +
               " attempts \xE2\x80\x94 escalating instead of restarting again";
  } else if (d.attempts_last_hour >= max_per_hour) {
    d.allowed = false;
    d.code = std::string(HOURLY_CAP);
    d.reason = "hourly restart cap (" + std::to_string(max_per_hour) + ") reached";
  } else if (!history_.empty() && now - history_.back() < min_gap_s) {
    d.allowed = false;
    d.code = std::string(MIN_GAP);
    d.reason = "min gap not elapsed (" + whole(now - history_.back()) + "s < " + whole(min_gap_s) + "s)";
  }
  return d;
}

void RestartLimiter::record(double now) {
  prune(now);
  history_.push_back(now);
  // Attempts while the cloud cannot hear the heartbeat are not counted in a row: the
  // connector may be healthy and only the network down.
  if (!cloud_down_) consecutive_ = plus_one(consecutive_);
  // Healthy looks from before the attempt say nothing about its result, so the streak starts
  // again.
  healthy_streak_ = 0;
}

void RestartLimiter::note_cloud(bool reachable) {
  // Only the change from down to reachable clears the count; clearing it on each reachable call
  // would keep the cap on attempts in a row from ever being hit.
  if (reachable && cloud_down_) consecutive_ = 0;
  cloud_down_ = !reachable;
}

void RestartLimiter::observe_healthy(double now) {
  healthy_streak_ = plus_one(healthy_streak_);
  last_healthy_at_ = now;
  // With the default of 3, two healthy looks leave the count as it is and the third clears it; an
  // unhealthy look in between starts the streak over.
  if (healthy_streak_ >= required_healthy_obs) consecutive_ = 0;
}

int RestartLimiter::attempts_last_hour(double now) {
  prune(now);
  return static_cast<int>(history_.size());
}

ordered_json RestartLimiter::snapshot() const {
  ordered_json s = ordered_json::object();
  ordered_json history = ordered_json::array();
  for (double t : history_) history.push_back(time_format::utc_isoformat(t));
  s["history"] = history;
  s["consecutive"] = consecutive_;
  s["healthy_streak"] = healthy_streak_;
  s["last_healthy_at"] = last_healthy_at_ ? ordered_json(time_format::utc_isoformat(*last_healthy_at_))
                                          : ordered_json(nullptr);
  s["cloud_down"] = cloud_down_;
  return s;
}

void RestartLimiter::restore(const json& snapshot) {
  try {
    if (!snapshot.is_object()) throw std::invalid_argument("not an object");
    // Filled apart from the member, so one bad time in the list leaves the present history
    // untouched.
    std::deque<double> history;
    if (const auto it = snapshot.find("history"); it != snapshot.end()) {
      if (!it->is_array()) throw std::invalid_argument("history");
      for (const auto& t : *it) history.push_back(parse_time(t));
    }
    history_ = std::move(history);
    // The members are set one after another from here on, so a bad value keeps those already set
    // and leaves the later ones as they were. The `contains` test is needed because reading an
    // absent key of a const object is undefined.
    consecutive_ = snapshot.contains("consecutive") ? whole_number(snapshot["consecutive"]) : 0;
    healthy_streak_ = snapshot.contains("healthy_streak") ? whole_number(snapshot["healthy_streak"]) : 0;
    if (const auto it = snapshot.find("cloud_down"); it != snapshot.end()) {
      if (!it->is_boolean()) throw std::invalid_argument("cloud_down");
      cloud_down_ = it->get<bool>();
    } else {
      cloud_down_ = false;
    }
    const auto healthy = snapshot.find("last_healthy_at");
    last_healthy_at_ = healthy == snapshot.end() || healthy->is_null() ? std::nullopt
                                                                        : std::optional<double>(parse_time(*healthy));
  } catch (...) {
    recovery::supervisor_logger().warning("SUPERVISOR: could not restore limiter state; starting fresh");
  }
}

bool save_limiter_state(const std::filesystem::path& state_file, const RestartLimiter& limiter,
                        const std::string& instance_id) {
  json body = json::object();
  body["instance_id"] = instance_id;
  // Goes through text to turn the ordered snapshot into the plain JSON type used for the body.
  body["limiter"] = json::parse(json_text::compact(limiter.snapshot()));
  AtomicWriteOptions options;
  options.fsync = true;
  if (!atomic_write_text(state_file, json_text::sorted_ascii(body), options)) {
    recovery::supervisor_logger().warning("SUPERVISOR: could not persist state");
    return false;
  }
  return true;
}

bool load_limiter_state(const std::filesystem::path& state_file, RestartLimiter& limiter) {
  std::error_code ec;
  // No file to restore from is answered without a warning, and the limiter keeps its present
  // values.
  if (!std::filesystem::exists(state_file, ec)) return false;
  const auto body = read_json_object_file(state_file);
  if (!body) {
    recovery::supervisor_logger().warning("SUPERVISOR: could not load state; starting fresh");
    return false;
  }
  // An object without "limiter" restores from an empty one, which sets history, counts, last
  // healthy time and cloud flag back to their defaults.
  limiter.restore(body->contains("limiter") ? (*body)["limiter"] : json::object());
  recovery::supervisor_logger().info("SUPERVISOR: restored limiter state from %s", state_file);
  return true;
}

}  // namespace tally_agent::supervisor
