// The completeness verdict of the voucher self-audit: Tally's per-type voucher counts against
// the cloud's, type by type, with the share of Tally's vouchers the cloud holds. A pure
// function of its two count maps; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent {

struct CompletenessItem {
  std::string voucher_type;
  std::int64_t tally_count = 0;
  std::int64_t app_count = 0;
  std::string status;  // OK, SHORT (the cloud holds fewer) or EXTRA (the cloud holds more)
  std::int64_t gap = 0;  // tally_count - app_count
};

struct CompletenessVerdict {
  std::string overall_status;  // OK, SHORT, EXTRA or MISMATCH (short and extra types both)
  double completeness_percent = 100.0;  // 0 to 100, two decimals
  std::int64_t tally_total = 0;
  std::int64_t app_total = 0;
  std::vector<CompletenessItem> items;  // ascending type name
  std::vector<std::string> short_types;
  std::vector<std::string> extra_types;

  // overall_status, completeness_percent, tally_total, app_total, items (voucher_type,
  // tally_count, app_count, status, gap), short_types, extra_types: the audit record the
  // cloud receives.
  nlohmann::ordered_json to_json() const;
};

// Compares every type either map names, less those whose trimmed, case-folded name is in
// `ignore_types` (given in any case); an absent count is 0, and every count is held to 0 ..
// MAX_VOUCHER_COUNT (callers refuse answers beyond it), so no total can overflow.
CompletenessVerdict evaluate_completeness(const std::map<std::string, std::int64_t>& tally_counts,
                                          const std::map<std::string, std::int64_t>& app_counts,
                                          const std::set<std::string>& ignore_types = {});

}  // namespace tally_agent
