/*
 * Remembers which period a person had open in a company while dated reports move it to their own
 * window. before() notes the person's period in a hold and returns a key, which the caller passes
 * to after() once the report is done. The hold counts reads in flight, and its next_try becomes a
 * real time only when the last one ends. Recently used windows are remembered too, so that a
 * period left by a report is not mistaken for the person's choice.
 */
#include "tally_agent/tally/governance/period_guard.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("TallyClient"); }

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

PeriodGuard::PeriodGuard(std::shared_ptr<MonotonicClock> clock) : clock_(std::move(clock)) {}

bool PeriodGuard::enabled() { return env::default_on("WEXEL_PERIOD_GUARD"); }

// The caller must hold mu_, which is not recursive. A window aged exactly WINDOW_MEMORY_S still
// counts.
bool PeriodGuard::recent_locked(const std::string& key, const std::optional<TallyPeriod>& period, double now) const {
  if (!period) return false;
  const auto it = windows_.find(key);
  if (it == windows_.end()) return false;
  for (const auto& seen : it->second) {
    if (now - seen.at <= WINDOW_MEMORY_S && period_matches_window(period, seen.window)) return true;
  }
  return false;
}

bool PeriodGuard::is_ours(std::string_view company, const std::optional<TallyPeriod>& period) {
  std::lock_guard<std::mutex> lock(mu_);
  return recent_locked(period_company_key(company), period, clock_->now());
}

// A nullopt result means no read was registered, and after() ignores it. Failures are logged and
// swallowed here, so the guard never stops the report itself.
std::optional<std::string> PeriodGuard::before(std::string_view company, std::string_view xml,
                                               const PeriodReader& read_period, const PeriodReader& read_raw) {
  const std::string name = trim_view(company).empty() ? std::string() : std::string(company);
  if (name.empty() || !enabled()) return std::nullopt;
  try {
    const auto window = dated_report(xml);
    if (!window) return std::nullopt;
    const std::string key = period_company_key(company);
    for (int pass = 0; pass < 2; ++pass) {
      std::optional<Hold> existing;
      {
        // The hold is copied so that mu_ is free while the readers run; a slow read then blocks no
        // other thread.
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = holds_.find(key);
        if (it != holds_.end()) existing = it->second;
      }
      std::optional<Hold> fresh;
      bool remember_person = false;
      if (!existing) {
        std::optional<TallyPeriod> person = read_period ? read_period(name) : std::nullopt;
        bool on_our_window = false;
        std::optional<TallyPeriod> known;
        {
          std::lock_guard<std::mutex> lock(mu_);
          on_our_window = recent_locked(key, person, clock_->now());
          const auto lp = last_person_.find(key);
          if (lp != last_person_.end()) known = lp->second;
        }
        // The period shown is one a report left behind, so the person's last known period takes
        // its place. If none is known, the shown one is used for the hold.
        if (on_our_window) {
          const std::string tail = known ? "the person's " + known->from + ".." + known->to + " is kept"
                                         : std::string("no person's period known");
          logger().warning("PERIOD_GUARD_START_ON_WEXEL_WINDOW company=%s Tally still shows %s..%s from a Wexel read - %s",
                           name, person->from, person->to, tail);
          if (known) person = known;
        }
        if (!person) {
          logger().info("PERIOD_GUARD_UNKNOWN company=%s - the period could not be read; this report may move it", name);
          return std::nullopt;
        }
        // The report asks for the period already open, so nothing will move and no hold is needed.
        if (period_matches_window(person, *window)) return std::nullopt;
        fresh = Hold{name, *person, 0, 0, 0, *window};
        std::lock_guard<std::mutex> lock(mu_);
        // Checked again because person may have been replaced above. A period that is still a
        // recent window is held but not stored as the person's own. This lock ends with the
        // branch, which lets mu_ be taken again below.
        remember_person = !recent_locked(key, person, clock_->now());
      } else if (existing->inflight == 0) {
        // Done only while no read is in flight, since otherwise the period shown may be that of a
        // running report.
        check_person_change(key, name, read_raw ? read_raw : read_period);
      }
      std::lock_guard<std::mutex> lock(mu_);
      auto it = holds_.find(key);
      // The period loop released the hold we saw while we read: its ending (a person's change,
      // say) must not be undone with its old period, so decide afresh.
      if (it == holds_.end() && !fresh) continue;
      const double now = clock_->now();
      // Entries are added in time order, so expired ones are all at the front.
      auto& seen = windows_[key];
      while (!seen.empty() && now - seen.front().at > WINDOW_MEMORY_S) seen.pop_front();
      seen.push_back(SeenWindow{*window, now});
      while (seen.size() > WINDOW_MEMORY_MAX) seen.pop_front();
      if (it == holds_.end()) {
        // Created and registered in one step, so the period loop never sees a hold without its read.
        it = holds_.emplace(key, *fresh).first;
        if (remember_person) last_person_[key] = fresh->user;
      }
      // else: a second first read of the same company created the hold meanwhile; join it.
      it->second.moved = *window;
      it->second.inflight += 1;
      // Infinity keeps the hold from falling due while a read is in flight; after() sets a finite
      // time.
      it->second.next_try = kInfinity;
      return key;
    }
    return std::nullopt;
  } catch (...) {
    logger().warning("PERIOD_GUARD before-read failed company=%s: %s", name, exception_text(std::current_exception()));
    return std::nullopt;
  }
}

// Must be called without mu_, which is taken here after the read. The hold is looked up only then,
// as it may have gone meanwhile.
void PeriodGuard::check_person_change(const std::string& key, const std::string& company, const PeriodReader& reader) {
  std::optional<TallyPeriod> shown;
  try {
    if (reader) shown = reader(company);
  } catch (...) {
    logger().debug("PERIOD_GUARD person-change read failed company=%s: %s", company, exception_text(std::current_exception()));
    return;
  }
  if (!shown || shown->from == shown->to) return;
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = holds_.find(key);
  if (it == holds_.end()) return;
  Hold& hold = it->second;
  // Not a change by the person if it is the period already held, the window last moved to, or
  // another recent window.
  if (*shown == hold.user || period_matches_window(shown, hold.moved) || recent_locked(key, shown, clock_->now())) return;
  logger().info("PERIOD_GUARD_PERSON_CHANGED company=%s %s..%s -> %s..%s while Wexel was reading - the person's new period is kept",
                company, hold.user.from, hold.user.to, shown->from, shown->to);
  hold.user = *shown;
  // Attempts made for the old period do not count against the new one.
  hold.attempts = 0;
  last_person_[key] = *shown;
}

std::optional<std::string> PeriodGuard::after(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  try {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = holds_.find(*token);
    if (it == holds_.end()) return std::nullopt;
    Hold& hold = it->second;
    hold.inflight = hold.inflight > 0 ? hold.inflight - 1 : 0;
    // With two reads in flight, the first call leaves 1 and next_try at infinity; the second
    // reaches 0 and starts the quiet time. Both return PENDING.
    if (hold.inflight == 0) hold.next_try = clock_->now() + QUIET_S;
    return std::string("PENDING");
  } catch (...) {
    return std::nullopt;
  }
}

// When the guard is switched off this gives nothing, even if a hold is still stored.
std::optional<TallyPeriod> PeriodGuard::held_period(std::string_view company) {
  if (!enabled()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = holds_.find(period_company_key(company));
  if (it == holds_.end()) return std::nullopt;
  return it->second.user;
}

}  // namespace tally_agent
