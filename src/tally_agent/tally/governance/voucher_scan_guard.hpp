// Pacing of the backfill's window scan: the spacing between windows, the cadence at which the
// scan confirms the open company, and the budget of raw probes of empty windows. Pure (it
// decides, the backfill acts); one per backfill call, used by one thread.
#pragma once

#include <optional>
#include <string_view>

namespace tally_agent {

class VoucherScanGuard {
 public:
  static constexpr long long DEFAULT_THROTTLE_MS = 120;
  static constexpr int DEFAULT_SWITCH_CHECK_EVERY = 5;
  static constexpr int DEFAULT_PROBE_BUDGET = 2;

  // VOUCHER_SYNC_WINDOW_THROTTLE_MS overrides the throttle: unset or blank keeps it (at least
  // 0), a whole number gives max(0, it), any other text keeps it.
  explicit VoucherScanGuard(std::optional<long long> throttle_ms = std::nullopt,
                            int switch_check_every = DEFAULT_SWITCH_CHECK_EVERY,
                            int probe_budget = DEFAULT_PROBE_BUDGET);

  void next_window() { ++window_; }
  // Seconds to pause before this window (none before the first).
  double throttle_delay() const { return window_ > 1 ? throttle_s_ : 0.0; }
  bool should_check_switch() const { return window_ == 1 || (window_ > 0 && window_ % switch_check_every_ == 0); }
  // Both names trimmed and lower-cased; only two non-empty, different names are a switch.
  static bool is_switch(std::string_view active_company, std::string_view expected_company);
  bool allow_probe();

  double throttle_s() const { return throttle_s_; }
  int switch_check_every() const { return switch_check_every_; }
  int probe_budget() const { return probe_budget_; }

 private:
  double throttle_s_;
  int switch_check_every_;
  int probe_budget_;
  long long window_ = 0;
};

}  // namespace tally_agent
