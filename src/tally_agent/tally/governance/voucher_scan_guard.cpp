#include "tally_agent/tally/governance/voucher_scan_guard.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "tally_agent/common/env_switch.hpp"

namespace tally_agent {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string key(std::string_view name) {
  std::string out(trim(name));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<long long> whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

VoucherScanGuard::VoucherScanGuard(std::optional<long long> throttle_ms, int switch_check_every, int probe_budget)
    : switch_check_every_(std::max(1, switch_check_every)), probe_budget_(std::max(0, probe_budget)) {
  long long ms = std::max(0LL, throttle_ms.value_or(DEFAULT_THROTTLE_MS));
  if (const auto raw = env::get("VOUCHER_SYNC_WINDOW_THROTTLE_MS")) {
    if (const auto value = whole_number(trim(*raw))) ms = std::max(0LL, *value);
  }
  throttle_s_ = static_cast<double>(ms) / 1000.0;
}

bool VoucherScanGuard::is_switch(std::string_view active_company, std::string_view expected_company) {
  const std::string a = key(active_company);
  const std::string b = key(expected_company);
  return !a.empty() && !b.empty() && a != b;
}

bool VoucherScanGuard::allow_probe() {
  if (probe_budget_ <= 0) return false;
  --probe_budget_;
  return true;
}

}  // namespace tally_agent
