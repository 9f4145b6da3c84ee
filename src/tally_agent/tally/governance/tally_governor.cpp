/*
 * Sorts failure messages into crash kinds and keeps a three-state hold over one client's heavy
 * calls. The outcomes given to record_success and record_failure move the state that allow reads,
 * and throttle spaces calls by the stamps of the last call and the last failure. One mutex covers
 * the state, the stamps and the failure list, and it is not held while throttle sleeps. A switch
 * to OPEN or back to CLOSED is saved to disk, so the constructor can pick up a hold that is still
 * running.
 */
#include "tally_agent/tally/governance/tally_governor.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("TallyClient"); }

constexpr std::array<std::string_view, 5> kHardSignatures = {
    "10054", "c0000005", "memory access", "connection reset", "connection aborted"};
constexpr std::array<std::string_view, 4> kRefusedSignatures = {
    "10061", "actively refused", "failed to establish", "max retries"};

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char gives for non-ASCII bytes, so
  // each byte goes through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <std::size_t N>
bool carries_any(const std::string& lowered, const std::array<std::string_view, N>& signatures) {
  return std::any_of(signatures.begin(), signatures.end(),
                     [&](std::string_view s) { return lowered.find(s) != std::string::npos; });
}

}  // namespace

std::string classify_crash_signature(std::string_view message) {
  const std::string lowered = lower(message);
  if (carries_any(lowered, kHardSignatures)) return std::string(kCrashHard);
  if (carries_any(lowered, kRefusedSignatures)) return std::string(kCrashRefused);
  return {};
}

bool is_tally_crash(std::string_view message) { return !classify_crash_signature(message).empty(); }

GovernorSettings GovernorSettings::from_env() {
  GovernorSettings s;
  s.min_interval_s = env::number("TALLY_MIN_INTERVAL_SEC", s.min_interval_s);
  s.post_fail_cooldown_s = env::number("TALLY_POST_FAIL_COOLDOWN_SEC", s.post_fail_cooldown_s);
  s.circuit_fails = static_cast<int>(env::integer("TALLY_CIRCUIT_FAILS", s.circuit_fails));
  s.circuit_cooldown_s = env::number("TALLY_CIRCUIT_COOLDOWN_SEC", s.circuit_cooldown_s);
  return s;
}

// The texts also go into the state file, and the constructor compares against "OPEN"; renaming
// that one would stop saved holds from being restored.
const char* TallyGovernor::name(State s) {
  switch (s) {
    case State::Open: return "OPEN";
    case State::HalfOpen: return "HALF_OPEN";
    case State::Closed: break;
  }
  return "CLOSED";
}

TallyGovernor::TallyGovernor(std::filesystem::path data_dir, std::shared_ptr<WallClock> wall,
                             std::shared_ptr<Sleeper> sleeper, GovernorSettings settings)
    : file_(data_dir / kFileName), wall_(std::move(wall)), sleeper_(std::move(sleeper)),
      settings_(settings) {
  const auto saved = read_json_object_file(file_);
  if (!saved) return;
  const auto state = saved->find("state");
  const auto opened = saved->find("opened_at");
  // HALF_OPEN is never in the file, because saves happen only right after a switch to CLOSED or
  // OPEN.
  if (state == saved->end() || !state->is_string() || *state != "OPEN") return;
  if (opened == saved->end() || !opened->is_number()) return;
  const double opened_at = opened->get<double>();
  const double since = wall_->now() - opened_at;
  // A stamp from the future (a clock set back) proves nothing about a running hold; trusting it
  // would keep heavy work refused for as long as the clock was off.
  if (opened_at == 0 || since < 0 || since >= settings_.circuit_cooldown_s) return;
  // The hold keeps its first start time, so a restart does not lengthen it: opened 400 s ago with
  // a 600 s cooldown, it has 200 s left.
  state_ = State::Open;
  opened_at_ = opened_at;
}

TallyGovernor::Admission TallyGovernor::allow(bool heavy) {
  std::lock_guard<std::mutex> lock(mu_);
  switch (state_) {
    case State::Closed:
      return {true, "closed"};
    case State::HalfOpen:
      return {true, "half_open"};
    case State::Open:
      // Light calls pass during a hold, and a success recorded for one of them ends the hold
      // early.
      if (wall_->now() - opened_at_ < settings_.circuit_cooldown_s) {
        if (heavy) return {false, "circuit_open"};
        return {true, "light_while_open"};
      }
      // The first call after the cooldown, heavy or light, moves the state on. The switch is not
      // saved: the file still says OPEN, but a restart finds the cooldown over and starts closed.
      state_ = State::HalfOpen;
      return {true, "half_open_probe"};
  }
  return {true, "closed"};
}

// Takes the longer of two waits. With the defaults, a last call 0.1 s ago asks for 0.25 s and a
// failure 1 s ago asks for 2 s, so the wait is 2 s.
double TallyGovernor::throttle() {
  double wait = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const double now = wall_->now();
    const double gap = settings_.min_interval_s - (now - last_call_);
    if (gap > 0) wait = gap;
    if (last_failure_ > 0) {
      const double pause = settings_.post_fail_cooldown_s - (now - last_failure_);
      if (pause > 0) wait = std::max(wait, pause);
    }
  }
  // The cap also bounds the wait when the wall clock was set back and the computed gap comes out
  // huge.
  wait = std::min(wait, settings_.max_throttle_s);
  if (wait > 0 && sleeper_) sleeper_->sleep_for(wait);
  std::lock_guard<std::mutex> lock(mu_);
  last_call_ = wall_->now();
  return wait;
}

void TallyGovernor::record_success() {
  std::lock_guard<std::mutex> lock(mu_);
  const bool was_closed = state_ == State::Closed;
  state_ = State::Closed;
  failures_.clear();
  // A success in the closed state changes nothing in the file, so ordinary traffic causes no disk
  // writes.
  if (!was_closed) save_locked(wall_->now());
}

void TallyGovernor::record_failure() {
  std::lock_guard<std::mutex> lock(mu_);
  const double now = wall_->now();
  last_failure_ = now;
  while (!failures_.empty() && now - failures_.front() > settings_.window_s) failures_.pop_front();
  // Only failures within the window count. With the defaults, failures at 0, 100 and 290 s open
  // the hold; at 0, 100 and 301 s the first has dropped out and two remain.
  failures_.push_back(now);
  // In HALF_OPEN a single failure is enough to open again for a full cooldown.
  if (state_ == State::HalfOpen || static_cast<long long>(failures_.size()) >= settings_.circuit_fails) {
    state_ = State::Open;
    opened_at_ = now;
    save_locked(now);
  }
}

std::string TallyGovernor::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return name(state_);
}

void TallyGovernor::save_locked(double now) const {
  nlohmann::ordered_json doc;
  doc["state"] = name(state_);
  doc["opened_at"] = opened_at_;
  doc["saved_at"] = now;
  std::string error;
  // A failed save is only logged; the state in memory stays in force.
  if (!atomic_write_text(file_, json_text::indented(doc), {}, &error)) {
    logger().debug("TallyGovernor: could not save %s: %s", kFileName, error);
  }
}

}  // namespace tally_agent
