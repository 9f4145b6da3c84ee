/*
 * Settles which period a voucher sync covers and cuts periods into windows with both end days
 * included. Dates come in as text, are parsed by parse_sync_date and go out again as ISO text,
 * while the arithmetic between runs on sys_days, so month lengths and leap years need no special
 * care. The functions keep no shared state. An unreadable date never throws here: each planner has
 * its own answer to it, from no value or an empty list to the whole range.
 */
#include "tally_agent/sync/voucher_sync_dates.hpp"

#include <algorithm>

#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Treats empty text like a missing value, so the period code has one kind of absence to test.
std::optional<std::string> present(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool PeriodBounds::complete() const { return present(from) && present(to); }

nlohmann::ordered_json PeriodBounds::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["from"] = text_or_null(present(from));
  out["to"] = text_or_null(present(to));
  return out;
}

nlohmann::ordered_json PeriodResolution::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["from_date"] = text_or_null(from_date);
  out["to_date"] = text_or_null(to_date);
  out["source"] = source;
  out["period_source"] = source;
  out["period_mismatch"] = period_mismatch;
  out["backend_period"] = backend_period.to_json();
  out["tally_period"] = tally_period.to_json();
  out["voucher_window"] = voucher_window.to_json();
  return out;
}

// The two sources are never mixed. A backend period with only one end is passed over in favour of
// the Tally pair, even if that pair is itself incomplete; the source is then "unknown" and the
// window keeps whatever bound there is.
PeriodResolution resolve_voucher_sync_period(const PeriodBounds& backend, const PeriodBounds& tally) {
  PeriodResolution out;
  out.backend_period = {present(backend.from), present(backend.to)};
  out.tally_period = {present(tally.from), present(tally.to)};
  if (out.backend_period.complete()) {
    out.voucher_window = out.backend_period;
    out.source = "backend_company_period";
  } else {
    out.voucher_window = out.tally_period;
    out.source = out.tally_period.complete() ? "tally_active_period" : "unknown";
  }
  out.from_date = out.voucher_window.from;
  out.to_date = out.voucher_window.to;
  // A mismatch needs both periods complete, and the bounds are compared as text.
  out.period_mismatch = out.backend_period.complete() && out.tally_period.complete() &&
                        (out.backend_period.from != out.tally_period.from || out.backend_period.to != out.tally_period.to);
  return out;
}

std::optional<year_month_day> parse_sync_date(std::string_view text) {
  const std::string t = trim_text(text);
  // After trimming, ten characters select the ISO form and any other length goes to the yyyymmdd
  // parser.
  if (t.size() == 10) return parse_iso_date(t);
  return parse_yyyymmdd(t);
}

std::optional<std::string> iso_sync_date(std::string_view text) {
  const auto date = parse_sync_date(text);
  if (!date) return std::nullopt;
  return iso_date(*date);
}

// 1 to 7 April is 7 days and a single day is 1; an end before the start gives zero or less.
long long days_inclusive(const year_month_day& start, const year_month_day& end) {
  return (sys_days(end) - sys_days(start)).count() + 1;
}

std::string add_days(const year_month_day& date, int n) { return iso_date(year_month_day(sys_days(date) + days(n))); }

year_month_day shift_years(const year_month_day& date, int years) {
  year_month_day shifted{date.year() + std::chrono::years(years), date.month(), date.day()};
  // Only 29 February can become invalid here: 2024-02-29 moved by one year becomes 2025-02-28.
  if (!shifted.ok()) shifted = year_month_day{shifted.year(), shifted.month(), std::chrono::day(28)};
  return shifted;
}

std::vector<AdjacentRange> zero_count_backfill_fallback_ranges(std::string_view start, std::string_view end,
                                                               const year_month_day& today) {
  const auto from = parse_sync_date(start);
  const auto to = parse_sync_date(end);
  if (!from || !to || sys_days(*from) > sys_days(*to)) return {};
  // The span leaves out the end day, so 2024-04-01 to 2025-03-31 counts as 364. Ranges much
  // shorter or longer than this get no fallback.
  const long long span = (sys_days(*to) - sys_days(*from)).count();
  if (span < 30 || span > 370) return {};
  std::vector<AdjacentRange> out;
  const year_month_day next_from = shift_years(*from, 1);
  // The next year is offered only if it has begun, and it is cut off at today. With today
  // 2025-06-10, the range above gives 2025-04-01 to 2025-06-10 first, then 2023-04-01 to
  // 2024-03-31.
  if (sys_days(next_from) <= sys_days(today)) {
    const year_month_day next_to = shift_years(*to, 1);
    out.push_back({iso_date(next_from), iso_date(std::min(sys_days(next_to), sys_days(today))), "next_financial_year"});
  }
  out.push_back({iso_date(shift_years(*from, -1)), iso_date(shift_years(*to, -1)), "previous_financial_year"});
  return out;
}

// Returns the part of the history still to be read, or nothing when there is no start or the
// marker has reached it. With start 2024-04-01 and marker 2024-09-01 the result runs between those
// two dates, marker day included, and full_end plays no part.
std::optional<std::pair<std::string, std::string>> plan_history_backfill(const std::optional<std::string>& full_start,
                                                                         const std::optional<std::string>& full_end,
                                                                         const std::optional<std::string>& backfill_from) {
  if (!full_start || full_start->empty()) return std::nullopt;
  const std::string end = full_end.value_or("");
  if (!backfill_from || backfill_from->empty()) return std::make_pair(*full_start, end);
  const auto start = parse_sync_date(*full_start);
  const auto marker = parse_sync_date(*backfill_from);
  // An unreadable date leads to the whole range, as reading too much loses nothing.
  if (!start || !marker) return std::make_pair(*full_start, end);
  if (sys_days(*marker) <= sys_days(*start)) return std::nullopt;
  return std::make_pair(*full_start, *backfill_from);
}

// Windows are counted from the start, without gaps or overlaps, and the last may be shorter: 1 to
// 20 April at width 7 gives 1 to 7, 8 to 14 and 15 to 20. A start after the end gives an empty
// list, which differs from the missing result for an unreadable date.
std::optional<std::vector<VoucherWindow>> date_windows(std::string_view start, std::string_view end, int window_days) {
  const auto from = parse_sync_date(start);
  const auto to = parse_sync_date(end);
  if (!from || !to) return std::nullopt;
  const int width = std::clamp(window_days == 0 ? 7 : window_days, 1, 31);
  std::vector<VoucherWindow> out;
  for (sys_days cursor = sys_days(*from); cursor <= sys_days(*to);) {
    // Takes one off the width because the end day belongs to the window.
    const sys_days stop = std::min(cursor + days(width - 1), sys_days(*to));
    out.push_back({iso_date(year_month_day(cursor)), iso_date(year_month_day(stop))});
    cursor = stop + days(1);
  }
  return out;
}

// Cuts at calendar month ends: 2024-01-15 to 2024-03-10 gives 15 to 31 January, 1 to 29 February
// and 1 to 10 March. Unlike date_windows, it returns an empty list for unreadable dates too.
std::vector<VoucherWindow> month_windows(std::string_view period_from, std::string_view period_to) {
  const auto from = parse_sync_date(period_from);
  const auto to = parse_sync_date(period_to);
  if (!from || !to || sys_days(*from) > sys_days(*to)) return {};
  std::vector<VoucherWindow> out;
  for (year_month_day cursor = *from; sys_days(cursor) <= sys_days(*to);) {
    // Adding to a year and month carries December into January and avoids days that the next month
    // lacks, such as 31 April.
    const std::chrono::year_month following = std::chrono::year_month{cursor.year(), cursor.month()} + std::chrono::months(1);
    const year_month_day next_month{following.year(), following.month(), std::chrono::day(1)};
    const sys_days month_end = sys_days(next_month) - days(1);
    const sys_days stop = std::min(month_end, sys_days(*to));
    out.push_back({iso_date(cursor), iso_date(year_month_day(stop))});
    cursor = next_month;
  }
  return out;
}

}  // namespace tally_agent
