// The date rules of the voucher sync: which period a run covers (the cloud's, else Tally's),
// the adjacent financial years tried after an empty one, the history gap between a type's
// completeness marker and the run's range, and the date windows of a backfill and the months
// of a verification. Dates are ISO texts (YYYY-MM-DD; YYYYMMDD is read too). Pure functions;
// thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/tally/tally_vouchers.hpp"

namespace tally_agent {

// A period as its two bound texts; an empty text counts as absent.
struct PeriodBounds {
  std::optional<std::string> from;
  std::optional<std::string> to;
  bool complete() const;
  nlohmann::ordered_json to_json() const;  // {"from", "to"}, absent as null
};

struct PeriodResolution {
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;
  std::string source;  // backend_company_period, tally_active_period or unknown
  bool period_mismatch = false;
  PeriodBounds backend_period;
  PeriodBounds tally_period;
  PeriodBounds voucher_window;
  // from_date, to_date, source, period_source, period_mismatch, backend_period,
  // tally_period, voucher_window.
  nlohmann::ordered_json to_json() const;
};

// The cloud's period when both its bounds are there, else Tally's; a mismatch only when both
// are complete and differ.
PeriodResolution resolve_voucher_sync_period(const PeriodBounds& backend, const PeriodBounds& tally);

// The trimmed text as a calendar date when it is YYYY-MM-DD or YYYYMMDD, else nothing.
std::optional<std::chrono::year_month_day> parse_sync_date(std::string_view text);
std::optional<std::string> iso_sync_date(std::string_view text);
// Days from `start` to `end` counting both ends (0 or less when start is after end).
long long days_inclusive(const std::chrono::year_month_day& start, const std::chrono::year_month_day& end);
std::string add_days(const std::chrono::year_month_day& date, int days);
// The same day one calendar year away; 29 February becomes 28 February in a common year.
std::chrono::year_month_day shift_years(const std::chrono::year_month_day& date, int years);

struct AdjacentRange {
  std::string start;
  std::string end;
  std::string label;  // next_financial_year or previous_financial_year
  bool operator==(const AdjacentRange&) const = default;
};

// The next year's range (only once it has begun, cut to `today`) and then the previous
// year's, for a range of 30 to 370 days; nothing for any other range.
std::vector<AdjacentRange> zero_count_backfill_fallback_ranges(std::string_view start, std::string_view end,
                                                               const std::chrono::year_month_day& today);

// The part of the range not yet known to be uploaded: the whole range without a marker (or
// with one that is no date), nothing when the marker is on or before the range start, else
// from the range start to the marker itself. Nothing without a range start.
std::optional<std::pair<std::string, std::string>> plan_history_backfill(const std::optional<std::string>& full_start,
                                                                         const std::optional<std::string>& full_end,
                                                                         const std::optional<std::string>& backfill_from);

// Windows of `days` days (1 to 31; 0 counts as 7) anchored at the range start, oldest first;
// only the newest can be shorter. Empty when start is after end; nothing when a bound is no
// date.
std::optional<std::vector<VoucherWindow>> date_windows(std::string_view start, std::string_view end, int days);

// The calendar months of a period as (first day, last day), the first and the last cut to the
// period; empty when a bound is no date or from is after to.
std::vector<VoucherWindow> month_windows(std::string_view period_from, std::string_view period_to);

}  // namespace tally_agent
