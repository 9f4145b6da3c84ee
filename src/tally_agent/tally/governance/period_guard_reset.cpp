// The period loop of period_guard.hpp: puts the held period back once a burst is quiet.
#include <cmath>
#include <cstdio>
#include <exception>

#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/governance/period_guard.hpp"
#include "tally_agent/common/exception_text.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("TallyClient"); }

}  // namespace

std::vector<std::pair<std::string, std::string>> PeriodGuard::retry_pending(const PeriodReader& read_period,
                                                                            const PeriodSetter& send_reset,
                                                                            const CoolingCheck& cooling) {
  std::vector<std::pair<std::string, std::string>> acted;
  std::vector<std::pair<std::string, Hold>> holds;
  double now = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    now = clock_->now();
    // The holds are copied so the lock can be dropped before Tally is asked. Requests may change
    // holds_ meanwhile, which is why reset_one and release_locked look the key up again instead of
    // relying on this copy.
    holds.assign(holds_.begin(), holds_.end());
  }
  for (const auto& [key, hold] : holds) {
    if (hold.next_try > now || hold.inflight > 0) continue;
    try {
      // Cooling is asked anew for each due hold. If the check throws, that counts as cooling: the
      // hold is skipped and no attempt is used up.
      if (cooling && cooling()) continue;
    } catch (...) {
      continue;
    }
    acted.emplace_back(hold.company, reset_one(key, hold, read_period, send_reset));
  }
  return acted;
}

std::string PeriodGuard::reset_one(const std::string& key, const Hold& hold, const PeriodReader& read_period,
                                   const PeriodSetter& send_reset) {
  try {
    const std::optional<TallyPeriod> shown = read_period ? read_period(hold.company) : std::nullopt;
    // The period is already right, so no reset report is sent.
    if (shown && *shown == hold.user) {
      std::lock_guard<std::mutex> lock(mu_);
      release_locked(key, "ALREADY_BACK", "");
      return "ALREADY_BACK";
    }
    bool ours = false;
    {
      // The lock gets its own scope because mu_ is not recursive; the release below takes it
      // again.
      std::lock_guard<std::mutex> lock(mu_);
      ours = recent_locked(key, shown, clock_->now());
    }
    // A period that is neither the person's old one, nor the hold's window, nor a recent window
    // must be a new choice. With user 20250401..20260331 and moved 20260301..20260331, seeing
    // 20260401..20260430 ends here without a reset. An unreadable period proves nothing and goes
    // on to the reset.
    if (shown && !period_matches_window(shown, hold.moved) && !ours) {
      std::lock_guard<std::mutex> lock(mu_);
      release_locked(key, "PERSON_CHANGED_IT", "", shown);
      return "PERSON_CHANGED_IT";
    }
    const double sent_at = clock_->now();
    if (send_reset) send_reset(hold.company, hold.user);
    // Only this second read proves the reset; send_reset returning normally is not enough. A
    // failed or different read falls through to the attempt count.
    const std::optional<TallyPeriod> back = read_period ? read_period(hold.company) : std::nullopt;
    if (back && *back == hold.user) {
      const long long ms = std::llround((clock_->now() - sent_at) * 1000.0);
      std::lock_guard<std::mutex> lock(mu_);
      release_locked(key, "RESTORED", " in " + std::to_string(ms) + "ms");
      return "RESTORED";
    }
  } catch (...) {
    logger().warning("PERIOD_GUARD reset failed company=%s: %s", hold.company, exception_text(std::current_exception()));
  }
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = holds_.find(key);
  if (it == holds_.end()) return "RETRY";
  Hold& live = it->second;
  live.attempts += 1;
  if (live.inflight == 0) live.next_try = clock_->now() + RETRY_S;
  // Attempts run 1, 2, 3, and the third failure gives up. The live reference must not be used
  // after release_locked, which may erase its entry.
  if (live.attempts >= MAX_ATTEMPTS) {
    release_locked(key, "GAVE_UP", "");
    return "GAVE_UP";
  }
  char retry_text[32];
  std::snprintf(retry_text, sizeof(retry_text), "%.0f", RETRY_S);
  logger().warning(
      "PERIOD_GUARD_RESET_UNPROVEN company=%s attempt=%s - retried in %s s; the person's period %s..%s is reported meanwhile",
      live.company, live.attempts, std::string(retry_text), live.user.from, live.user.to);
  return "RETRY";
}

// The caller must hold mu_. A key that is already gone is ignored, so nothing is logged for it.
void PeriodGuard::release_locked(const std::string& key, const std::string& outcome, const std::string& suffix,
                                 const std::optional<TallyPeriod>& persons_choice) {
  const auto it = holds_.find(key);
  if (it == holds_.end()) return;
  const Hold hold = it->second;
  if (outcome == "RESTORED" || outcome == "ALREADY_BACK") last_person_[key] = hold.user;
  logger().info("PERIOD_GUARD_%s company=%s period %s..%s%s", outcome, hold.company, hold.user.from, hold.user.to,
                suffix);
  // A new burst that began while the reset ran keeps its hold: its report may move the period
  // again, and dropping the hold now would leave that move unguarded.
  if (hold.inflight > 0) {
    it->second.attempts = 0;
    // The person's choice is what the kept hold now stands for; restoring the old period at
    // the end of the new burst would undo it.
    if (persons_choice) {
      it->second.user = *persons_choice;
      last_person_[key] = *persons_choice;
    }
    return;
  }
  holds_.erase(it);
}

}  // namespace tally_agent
