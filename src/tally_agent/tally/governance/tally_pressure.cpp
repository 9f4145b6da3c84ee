/*
 * Turns reply times and failures into three separate states: a cool-down, a warm-up and a hold on
 * heavy requests. A reply enters through note, which has judge compare it with fixed limits or
 * with the usual cost of its kind; a normal cost then goes into the history, while pressure sets
 * the cool-down level and end. Warm-up and hold both need runs of quick small checks to end, and a
 * warm-up ends only when warming or cooling is asked. The mutable state sits behind mu_, which is
 * not recursive, so methods release it before they call another locking method or write a log
 * line.
 */
#include "tally_agent/tally/governance/tally_pressure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.TallyPressure"); }

std::string fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// First `max_chars` characters of a UTF-8 text, never splitting a character.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (chars == max_chars) return std::string(text.substr(0, i));
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the character: 0xC3 means 2 bytes, 0xE2 means 3. A stray
    // continuation byte counts as one character, so the loop moves on through malformed text too.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += len;
    ++chars;
  }
  return std::string(text);
}

// Doubles with each level up to the cap: 120 s, 240 s, 480 s, then 900 s from level 4, where
// doubling would give 960. The clamp keeps the exponent bounded however high the level climbs.
double cool_length(int level) {
  const int doublings = std::clamp(level - 1, 0, 30);
  return std::min(std::ldexp(TallyPressure::BASE_COOL_S, doublings), TallyPressure::MAX_COOL_S);
}

}  // namespace

bool is_light_op(std::string_view op) {
  // The transparent comparator lets count take a string_view without building a string for each
  // lookup.
  static const std::set<std::string, std::less<>> light = {
      "$$CURRENTCOMPANY",   "COMPANYLIST",        "WexelCompanyCaps",   "WexelCurrentDate",
      "SVCURRENTCOMPANY",   "WexelCurrentPeriod", "WexelMasterAlterId", "WexelVoucherAlterId",
  };
  return light.count(op) != 0;
}

TallyPressure::TallyPressure(std::shared_ptr<MonotonicClock> clock) : clock_(std::move(clock)) {}

bool TallyPressure::is_pressure(std::string_view op, double ms, bool ok) {
  if (!ok) return true;
  return ms > (is_light_op(op) ? LIGHT_SLOW_MS : HEAVY_SLOW_MS);
}

// The order of the tests matters: a failed reply is pressure at once, and a reply without a size,
// a small check or one past the hard limit is settled before any history is consulted. Those early
// returns leave record false, so such replies never enter the history.
TallyPressure::Verdict TallyPressure::judge(std::string_view op, double ms, bool ok,
                                            std::optional<long long> size,
                                            std::optional<double> wire_ms) const {
  Verdict v;
  // Tally's own answering time is preferred, because ms also contains the wait in our queue.
  const double t = wire_ms ? *wire_ms : ms;
  if (!ok) {
    v.pressure = true;
    v.reason = "no reply";
    return v;
  }
  if (!size) {
    v.pressure = is_pressure(op, ms, ok);
    v.reason = "fixed limit";
    return v;
  }
  if (is_light_op(op)) {
    v.pressure = t > LIGHT_SLOW_MS;
    v.reason = "small check";
    return v;
  }
  // Applies whatever the history says; otherwise a kind that is usually very slow could pass with
  // any duration.
  if (t > HARD_SLOW_MS) {
    v.pressure = true;
    v.reason = "longer than " + std::to_string(static_cast<long long>(HARD_SLOW_MS / 1000)) + "s";
    return v;
  }
  const bool big = *size >= BIG_REPLY_CHARS;
  // Large replies are compared by time per KB, small ones by plain time. For example, 512000
  // characters in 20000 ms are 500 KB at 40 ms/KB.
  const double cost = big ? t / (static_cast<double>(*size) / 1024.0) : t;
  v.kind = {std::string(op), big};
  v.cost = cost;

  std::vector<double> costs;
  {
    // Copies the costs under the lock, so the sort below works on private data and does not hold
    // up other threads.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = usual_.find(v.kind);
    if (it != usual_.end()) costs.assign(it->second.costs.begin(), it->second.costs.end());
  }
  if (costs.size() >= USUAL_MIN_SAMPLES) {
    std::sort(costs.begin(), costs.end());
    // The median, so one odd reading does not shift the usual cost. With an even count it is the
    // upper middle one: 10, 20, 30, 40 gives 30.
    const double usual = costs[costs.size() / 2];
    const double factor = big ? SLOWER_THAN_USUAL : SLOWER_THAN_USUAL_SMALL;
    // Both conditions must hold. With a usual 10 ms/KB the limit is 16; 500 KB in 9 s costs 18
    // ms/KB but stays under 10 s, so it is no pressure, while the same reply in 12 s is.
    v.pressure = t > HEAVY_SLOW_MS && cost > factor * usual;
    const double ratio = usual > 0 ? cost / usual : 0.0;
    const std::string usual_text =
        big ? fixed1(usual) + " ms/KB" : std::to_string(static_cast<long long>(usual)) + " ms";
    v.reason = fixed1(ratio) + "x its usual " + usual_text;
  } else {
    // Stands in until three costs are known. A big reply must exceed both 10 s and 8 ms/KB, so
    // 2000 KB may take 16 s; a small one may take 30 s.
    v.pressure = t > HEAVY_SLOW_MS && (big ? cost > FIRST_SLOW_MS_PER_KB : t > FIRST_SLOW_SMALL_MS);
    v.reason = "first reads of this kind";
  }
  // Slow replies stay out of the history, so a bad spell cannot raise the usual cost and hide the
  // next one.
  v.record = !v.pressure;
  return v;
}

// usual_ and recency_ hold the same kinds, and each History keeps an iterator to its own list
// node. Adding or dropping a kind must change both containers together.
void TallyPressure::remember_cost(const std::pair<std::string, bool>& kind, double cost) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = usual_.find(kind);
  if (it == usual_.end()) {
    if (usual_.size() >= MAX_HISTORY_KINDS && !recency_.empty()) {
      usual_.erase(recency_.back());
      recency_.pop_back();
    }
    recency_.push_front(kind);
    it = usual_.emplace(kind, History{{}, recency_.begin()}).first;
  } else {
    // Moves the node to the front without copying it; splice keeps the stored iterator valid.
    recency_.splice(recency_.begin(), recency_, it->second.recency);
  }
  it->second.costs.push_back(cost);
  while (it->second.costs.size() > USUAL_SAMPLES) it->second.costs.pop_front();
}

bool TallyPressure::note(std::string_view op, double ms, bool ok, std::optional<long long> size,
                         std::optional<double> wire_ms) {
  const bool light = is_light_op(op);
  // During a warm-up, small checks also build the run that warming waits for. One slow or failed
  // check sets it back to zero.
  if (light) {
    std::lock_guard<std::mutex> lock(mu_);
    if (warm_since_) {
      if (ok && ms <= LIGHT_SLOW_MS) {
        ++fast_run_;
      } else {
        fast_run_ = 0;
      }
    }
  }
  Verdict v = judge(op, ms, ok, size, wire_ms);
  if (!v.pressure) {
    if (v.record) remember_cost(v.kind, v.cost);
    return false;
  }
  long long wait_s = 0;
  int level = 0;
  {
    const double now = clock_->now();
    std::lock_guard<std::mutex> lock(mu_);
    // The quiet time counts from the end of the last cool-down, not from the last pressure.
    // Pressure at 0 s cools until 120 s; new pressure at 700 s is 580 s later, so it reaches level
    // 2 and cools until 940 s. Pressure at 1600 s comes 660 s after that end and starts again at
    // level 1.
    if (now < cool_until_) {
      // Pressure inside a running cool-down extends it at the same level.
      level_ = std::max(level_, 1);
    } else if (last_pressure_at_ && now - cool_until_ <= QUIET_RESET_S) {
      ++level_;
    } else {
      level_ = 1;
    }
    last_pressure_at_ = now;
    cool_until_ = std::max(cool_until_, now + cool_length(level_));
    // Lets cooling log the all-clear once when this cool-down has passed.
    announced_clear_ = false;
    wait_s = static_cast<long long>(cool_until_ - now);
    level = level_;
  }
  const std::string wire_text = wire_ms ? std::to_string(static_cast<long long>(*wire_ms)) : "-";
  const std::string size_text = size ? std::to_string(*size) : "-";
  logger().warning(
      "TALLY_PRESSURE op=%s ms=%d wire_ms=%s chars=%s ok=%s (%s) -> the connector's own background "
      "reads wait %ds (level %d)",
      op, static_cast<long long>(ms), wire_text, size_text, ok, v.reason, wait_s, level);
  return true;
}

// A further failure during a hold restarts its time and discards the quick checks gathered so far,
// but only the first one is logged.
void TallyPressure::note_request_unsettled(std::string_view op, std::string_view reason) {
  bool was_standing = false;
  std::string op_text = op.empty() ? std::string("?") : std::string(op);
  {
    const double now = clock_->now();
    std::lock_guard<std::mutex> lock(mu_);
    was_standing = unsettled_since_.has_value();
    unsettled_since_ = now;
    unsettled_op_ = op_text;
    settle_run_ = 0;
  }
  if (!was_standing) {
    logger().warning(
        "TALLY_REQUEST_UNSETTLED op=%s (%s): Tally may still be working on it - no heavy request is "
        "sent until %d small checks in a row are answered quickly",
        op_text, cut_chars(reason, 120), SETTLE_CHECKS);
  }
}

// Ends the hold after SETTLE_CHECKS quick small checks in a row: quick, slow, quick, quick
// releases it at the fourth. Other operations neither help nor break the run.
void TallyPressure::note_settle_evidence(std::string_view op, double wire_ms, bool ok) {
  if (!is_light_op(op)) return;
  long long held_s = 0;
  std::string started_by;
  {
    const double now = clock_->now();
    std::lock_guard<std::mutex> lock(mu_);
    if (!unsettled_since_) return;
    if (ok && wire_ms <= LIGHT_SLOW_MS) {
      ++settle_run_;
    } else {
      settle_run_ = 0;
    }
    if (settle_run_ < SETTLE_CHECKS) return;
    held_s = static_cast<long long>(now - *unsettled_since_);
    started_by = unsettled_op_;
    unsettled_since_.reset();
    unsettled_op_.clear();
    settle_run_ = 0;
  }
  logger().info(
      "TALLY_REQUEST_SETTLED after %ds: %d small checks answered quickly after %s failed - heavy "
      "requests may be sent again",
      held_s, SETTLE_CHECKS, started_by);
}

bool TallyPressure::heavy_held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unsettled_since_.has_value();
}

void TallyPressure::start_warmup(double min_s, std::string reason) {
  bool was_running = false;
  {
    const double now = clock_->now();
    std::lock_guard<std::mutex> lock(mu_);
    was_running = warm_since_.has_value();
    // A restart during a running warm-up keeps the longer minimum: a company switch (20 s) within
    // a restart warm-up (90 s) still needs 90 s, counted afresh from the switch.
    if (!was_running || min_s > warm_min_) warm_min_ = min_s;
    warm_since_ = now;
    warm_reason_ = reason;
    fast_run_ = 0;
    same_company_run_ = 0;
    warm_company_.clear();
    announced_clear_ = false;
  }
  if (!was_running) {
    logger().warning("TALLY_WARMUP started (%s): background reads wait until the company is ready", reason);
  }
}

void TallyPressure::note_tally_away(std::string_view reason) { start_warmup(RESTART_MIN_S, std::string(reason)); }

void TallyPressure::note_company_switch(std::string_view company) {
  const std::string shown = log::render_r(log::LogValue(company.empty() ? std::string_view("?") : company));
  start_warmup(SWITCH_MIN_S, "company switched to " + shown);
}

// Counts sightings of the same company in a row. Another name starts its own run at 1, and an
// absent or empty name sets the run to 0.
void TallyPressure::note_company_seen(std::optional<std::string_view> company) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!warm_since_) return;
  const bool seen = company && !company->empty();
  if (seen && *company == warm_company_) {
    ++same_company_run_;
  } else {
    warm_company_ = seen ? std::string(*company) : std::string();
    same_company_run_ = seen ? 1 : 0;
  }
}

bool TallyPressure::warming() {
  long long age_s = 0;
  std::string reason;
  std::string outcome;
  {
    const double now = clock_->now();
    std::lock_guard<std::mutex> lock(mu_);
    if (!warm_since_) return false;
    const double age = now - *warm_since_;
    // All three are needed: the minimum age, three quick small checks in a row and three sightings
    // in a row of one company. If they do not come together, the warm-up still ends at 900 s, so
    // background reads cannot wait on it forever.
    const bool ready = age >= warm_min_ && fast_run_ >= READY_CHECKS && same_company_run_ >= READY_CHECKS;
    if (!ready && age < WARMUP_MAX_S) return true;
    age_s = static_cast<long long>(age);
    reason = warm_reason_;
    outcome = ready ? "company " + log::render_r(log::LogValue(warm_company_)) + " confirmed ready"
                    : std::string("never settled - the slow-down protection takes over");
    warm_since_.reset();
    fast_run_ = 0;
    same_company_run_ = 0;
  }
  logger().info("TALLY_WARMUP ended after %ds (%s): %s", age_s, reason, outcome);
  return false;
}

bool TallyPressure::cooling() {
  // Asked before mu_ is taken, because warming locks it too. A cool-down may outlast the warm-up,
  // so it is still checked afterwards.
  if (warming()) return true;
  {
    const double now = clock_->now();
    std::lock_guard<std::mutex> lock(mu_);
    if (now < cool_until_) return true;
    if (announced_clear_) return false;
    announced_clear_ = true;
  }
  logger().info("TALLY_PRESSURE_CLEARED - background reads may run again");
  return false;
}

// Rounds down, so 0 can be answered while cooling is still true for a fraction of a second.
long long TallyPressure::seconds_left() const {
  const double now = clock_->now();
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<long long>(std::max(0.0, cool_until_ - now));
}

TallyPressure::Snapshot TallyPressure::snapshot() const {
  const double now = clock_->now();
  std::lock_guard<std::mutex> lock(mu_);
  Snapshot s;
  s.cooling = now < cool_until_;
  s.level = level_;
  s.seconds_left = static_cast<long long>(std::max(0.0, cool_until_ - now));
  s.warming = warm_since_.has_value();
  // The text remains after a warm-up has ended, so it describes the present only when warming is
  // true.
  s.warm_reason = warm_reason_;
  s.heavy_held = unsettled_since_.has_value();
  return s;
}

std::size_t TallyPressure::history_kinds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return usual_.size();
}

}  // namespace tally_agent
