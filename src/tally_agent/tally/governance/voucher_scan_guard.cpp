/*
 * Bounds the pacing settings once in the constructor, so the scan can use them unchecked, then
 * answers two of its questions. The company comparison keeps no state, while each granted probe is
 * spent for the life of the object.
 */
#include "tally_agent/tally/governance/voucher_scan_guard.hpp"

#include <algorithm>
#include <string>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent {
namespace {

std::string key(std::string_view name) { return ascii_lower(trim_view(name)); }

}  // namespace

// A cadence of 0 or less becomes 1, which keeps the remainder in should_check_switch from dividing
// by zero.
VoucherScanGuard::VoucherScanGuard(std::optional<long long> throttle_ms, int switch_check_every, int probe_budget)
    : switch_check_every_(std::max(1, switch_check_every)), probe_budget_(std::max(0, probe_budget)) {
  long long ms = std::max(0LL, throttle_ms.value_or(DEFAULT_THROTTLE_MS));
  // Unset, blank or not a whole number keeps the value.
  if (const auto value = env::whole_number("VOUCHER_SYNC_WINDOW_THROTTLE_MS").value) ms = std::max(0LL, *value);
  throttle_s_ = static_cast<double>(ms) / 1000.0;
}

bool VoucherScanGuard::is_switch(std::string_view active_company, std::string_view expected_company) {
  const std::string a = key(active_company);
  const std::string b = key(expected_company);
  return !a.empty() && !b.empty() && a != b;
}

bool VoucherScanGuard::allow_probe() {
  // With a budget of 2 the answers are true, true, then false.
  if (probe_budget_ <= 0) return false;
  --probe_budget_;
  return true;
}

}  // namespace tally_agent
