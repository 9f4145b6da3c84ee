/*
 * Compares voucher counts per type between Tally and the app and condenses them into one verdict.
 * Each type found on either side is classified and added to the totals; the percentage then comes
 * from the totals, but the overall status from the lists of short and extra types. The two can
 * therefore disagree.
 */
#include "tally_agent/sync/self_audit.hpp"

#include <algorithm>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/decimal_round.hpp"
#include "tally_agent/tally/tally_vouchers.hpp"

namespace tally_agent {

nlohmann::ordered_json CompletenessVerdict::to_json() const {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const CompletenessItem& item : items) {
    rows.push_back({{"voucher_type", item.voucher_type},
                    {"tally_count", item.tally_count},
                    {"app_count", item.app_count},
                    {"status", item.status},
                    {"gap", item.gap}});
  }
  return {{"overall_status", overall_status}, {"completeness_percent", completeness_percent},
          {"tally_total", tally_total},       {"app_total", app_total},
          {"items", rows},                    {"short_types", short_types},
          {"extra_types", extra_types}};
}

CompletenessVerdict evaluate_completeness(const std::map<std::string, std::int64_t>& tally_counts,
                                          const std::map<std::string, std::int64_t>& app_counts,
                                          const std::set<std::string>& ignore_types) {
  std::set<std::string> ignored;
  // Folded the same way as the names looked up below, so both sides of the ignore test match.
  for (const std::string& name : ignore_types) ignored.insert(fold_name(name));

  // The maps' byte order of UTF-8 names is the order of their code points.
  std::set<std::string> names;
  for (const auto& [name, count] : tally_counts) names.insert(name);
  for (const auto& [name, count] : app_counts) names.insert(name);

  CompletenessVerdict out;
  for (const std::string& name : names) {
    // Skipped before the sums, so ignored types affect neither totals nor percentage.
    if (!ignored.empty() && ignored.count(fold_name(name)) > 0) continue;
    const auto t_it = tally_counts.find(name);
    const auto a_it = app_counts.find(name);
    CompletenessItem item;
    item.voucher_type = name;
    // A type missing on one side counts as 0, as does a negative count; the upper limit bounds
    // what goes into the totals.
    item.tally_count = t_it == tally_counts.end() ? 0 : std::clamp<std::int64_t>(t_it->second, 0, MAX_VOUCHER_COUNT);
    item.app_count = a_it == app_counts.end() ? 0 : std::clamp<std::int64_t>(a_it->second, 0, MAX_VOUCHER_COUNT);
    item.gap = item.tally_count - item.app_count;
    out.tally_total += item.tally_count;
    out.app_total += item.app_count;
    if (item.app_count < item.tally_count) {
      item.status = "SHORT";
      out.short_types.push_back(name);
    } else if (item.app_count > item.tally_count) {
      item.status = "EXTRA";
      out.extra_types.push_back(name);
    } else {
      item.status = "OK";
    }
    out.items.push_back(std::move(item));
  }

  if (out.tally_total <= 0) {
    // Avoids dividing by zero: nothing on both sides is complete, while app vouchers against an
    // empty Tally give 0.
    out.completeness_percent = out.app_total == 0 ? 100.0 : 0.0;
  } else {
    // The cap keeps surplus app vouchers from exceeding 100 percent. Tally 300 and app 200 give
    // 66.67.
    const double held = static_cast<double>(std::min(out.app_total, out.tally_total));
    out.completeness_percent = round_to_decimals(100.0 * held / static_cast<double>(out.tally_total), 2);
  }

  // Sales 10 against 5 and Receipt 5 against 10 total 15 each, so the percentage is 100 yet the
  // status is MISMATCH.
  if (!out.short_types.empty() && !out.extra_types.empty()) {
    out.overall_status = "MISMATCH";
  } else if (!out.short_types.empty()) {
    out.overall_status = "SHORT";
  } else if (!out.extra_types.empty()) {
    out.overall_status = "EXTRA";
  } else {
    out.overall_status = "OK";
  }
  return out;
}

}  // namespace tally_agent
