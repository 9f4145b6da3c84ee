// The process-wide crash breaker of tally_governor.hpp.
#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/governance/tally_governor.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("TallyClient"); }

// A missing key and a value of another type both read as absent, so a damaged state file cannot
// make restore throw on a number.
std::optional<double> number_at(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

CrashBreakerSettings CrashBreakerSettings::from_env() {
  CrashBreakerSettings s;
  s.hard_cooldown_s = env::number("TALLY_BREAKER_COOLDOWN_SEC", s.hard_cooldown_s);
  s.refused_cooldown_s = env::number("TALLY_BREAKER_REFUSED_COOLDOWN_SEC", s.refused_cooldown_s);
  // The floor of one second keeps a zero or negative setting from letting every call through as a
  // probe during a refused hold.
  s.probe_interval_s = std::max(1.0, env::number("TALLY_BREAKER_PROBE_INTERVAL_SEC", s.probe_interval_s));
  return s;
}

GlobalTallyBreaker::GlobalTallyBreaker(std::filesystem::path data_dir, std::shared_ptr<WallClock> wall,
                                       AwayNotifier on_away, CrashBreakerSettings settings)
    : file_(data_dir / kFileName), wall_(std::move(wall)), on_away_(std::move(on_away)),
      settings_(settings) {
  // Settings passed in directly do not come through from_env, so the same floor is applied here,
  // before restore.
  settings_.probe_interval_s = std::max(1.0, settings_.probe_interval_s);
  restore();
}

// Runs from the constructor only, which is why it touches the fields without the lock.
void GlobalTallyBreaker::restore() {
  const auto saved = read_json_object_file(file_);
  if (!saved) return;
  const double now = wall_->now();
  const auto open_until = number_at(*saved, "open_until");
  // A hold that has run out, or the zero written by clear_and_save_locked, leaves the breaker in
  // its fresh state.
  if (!open_until || *open_until <= now) return;
  // A hold reaching further than any hold we start (a clock change) is not ours to honour.
  if (*open_until - now >= 2 * settings_.hard_cooldown_s) return;
  std::string kind;
  const auto stored_kind = saved->find("failure_kind");
  if (stored_kind != saved->end() && stored_kind->is_string() &&
      (*stored_kind == kCrashHard || *stored_kind == kCrashRefused)) {
    kind = stored_kind->get<std::string>();
  } else {
    const auto saved_at = number_at(*saved, "saved_at");
    // Without a usable kind, the length of the hold tells it. Saved at 1000 and open until 1020 is
    // a span of 20 s, within the refused cooldown plus one second of slack, so refused; open until
    // 1300 reads as hard. With no save time the hard cooldown stands in for the span.
    const double span = saved_at ? *open_until - *saved_at : settings_.hard_cooldown_s;
    kind = span <= settings_.refused_cooldown_s + 1 ? kCrashRefused : kCrashHard;
  }
  open_until_ = *open_until;
  failure_kind_ = kind;
  // A probe time already past is raised to now, so the first probe after a restart may go at once.
  next_probe_at_ = std::max(now, number_at(*saved, "next_probe_at").value_or(0));
  clean_count_ = 0;
}

bool GlobalTallyBreaker::allow() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A hold ends by time alone; open_until_ keeps its old value afterwards until clean answers or a
  // probe success clear it.
  return !(open_until_ > 0 && open_until_ > wall_->now());
}

bool GlobalTallyBreaker::needs_recovery() const { return !allow(); }

bool GlobalTallyBreaker::allow_probe() {
  std::lock_guard<std::mutex> lock(mu_);
  const double now = wall_->now();
  // With no hold running a probe is an ordinary call and uses up no slot.
  if (open_until_ <= 0 || open_until_ <= now) return true;
  if (failure_kind_ != kCrashRefused || now < next_probe_at_) return false;
  // Claims the slot under the lock, so of several callers arriving together one gets it. After a
  // refusal at 100 s with a 5 s interval, a probe at 105 s passes and another at 107 s must wait
  // until 110 s.
  next_probe_at_ = now + settings_.probe_interval_s;
  return true;
}

bool GlobalTallyBreaker::still_allows(bool probe) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (open_until_ <= 0 || open_until_ <= wall_->now()) return true;
  // The probe time is not checked again: allow_probe moved it ahead when it admitted this very
  // request, and a check would turn the request away.
  return probe && failure_kind_ == kCrashRefused;
}

void GlobalTallyBreaker::record_crash(std::string_view message) {
  std::string kind = classify(message);
  // A failure without a known signature gets the stricter treatment: the hard cooldown and no
  // probes.
  if (kind.empty()) kind = kCrashHard;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const double now = wall_->now();
    const double new_end = now + (kind == kCrashRefused ? settings_.refused_cooldown_s : settings_.hard_cooldown_s);
    // A new failure never shortens a hold that still runs (a refused connection during a hard
    // hold is Tally still down, not Tally back), and a running hard hold stays hard, so that
    // no probe reaches a Tally that crashed.
    const bool running = open_until_ > now;
    if (running && failure_kind_ == kCrashHard) kind = kCrashHard;
    // With the defaults, a hard crash at 0 s holds until 300 s. A refusal at 100 s would end at
    // 120 s and changes nothing, while one at 290 s moves the end to 310 s.
    open_until_ = running ? std::max(open_until_, new_end) : new_end;
    clean_count_ = 0;
    failure_kind_ = kind;
    next_probe_at_ = now + settings_.probe_interval_s;
    save_locked(now);
  }
  // The lock is released by now, so the notifier may call back into this breaker without a
  // deadlock.
  if (!on_away_) return;
  try {
    on_away_("Tally crashed or refused the connection (" + kind + ")");
  } catch (const std::exception& e) {
    logger().debug("GlobalTallyBreaker: pressure meter not told: %s", e.what());
  } catch (...) {
    logger().debug("GlobalTallyBreaker: pressure meter not told");
  }
}

void GlobalTallyBreaker::record_ok() {
  std::lock_guard<std::mutex> lock(mu_);
  if (open_until_ <= 0) return;
  // Clean answers count while the hold runs and after it has run out; a crash in between starts
  // the count again from zero.
  if (++clean_count_ >= settings_.clean_answers_to_close) clear_and_save_locked(wall_->now());
}

// One successful probe closes the breaker at once, where record_ok needs several answers.
void GlobalTallyBreaker::record_probe_success() {
  std::lock_guard<std::mutex> lock(mu_);
  if (open_until_ <= 0) return;
  clear_and_save_locked(wall_->now());
}

// Copies the four values under one lock, so they belong together. A nonzero open_until may lie in
// the past and does not by itself mean a running hold.
GlobalTallyBreaker::Snapshot GlobalTallyBreaker::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {open_until_, clean_count_, failure_kind_, next_probe_at_};
}

void GlobalTallyBreaker::clear_and_save_locked(double now) {
  open_until_ = 0;
  clean_count_ = 0;
  failure_kind_.clear();
  next_probe_at_ = 0;
  // Saving the zeros replaces the old hold in the file, so a restart does not bring it back.
  save_locked(now);
}

void GlobalTallyBreaker::save_locked(double now) const {
  nlohmann::ordered_json doc;
  doc["open_until"] = open_until_;
  doc["failure_kind"] = failure_kind_;
  doc["next_probe_at"] = next_probe_at_;
  // Restore uses this stamp to work out the kind when the stored one is unusable.
  doc["saved_at"] = now;
  std::string error;
  if (!atomic_write_text(file_, json_text::indented(doc), {}, &error)) {
    logger().debug("GlobalTallyBreaker: could not save %s: %s", kFileName, error);
  }
}

}  // namespace tally_agent
