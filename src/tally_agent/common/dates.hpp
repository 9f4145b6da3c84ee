// Date forms of Tally's answers and requests and the connector's own YYYY-MM-DD form, with
// the April-to-March financial year. Pure functions without state (normalize_date logs one
// line per call); every call is re-entrant and thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tally_agent {

// Nothing when absent or empty; else the trimmed text, hyphenated (YYYY-MM-DD) when it is
// exactly eight digits (no calendar check).
std::optional<std::string> iso_date_from_tally(std::optional<std::string_view> value);
// As above, but nothing also for a blank value.
std::optional<std::string> normalize_tally_date_strict(std::optional<std::string_view> value);

// A YYYY-MM-DD text from eight digits, day-month-abbreviation-year, or a YYYY-MM-DD-shaped
// text; the value unchanged when none of these reads; nothing for an empty or blank value.
// Logs "DEBUG_DATE: input=%r output=%r" on the logger "VedivUvaveviza".
std::optional<std::string> normalize_date(std::optional<std::string_view> value);

// Financial-year label ("2025-26") of a YYYY-MM-DD or YYYYMMDD text, or nothing.
std::optional<std::string> compute_fy(std::optional<std::string_view> value);

// The day before the same date one year later, as YYYY-MM-DD, or nothing.
std::optional<std::string> compute_fy_end(std::optional<std::string_view> value);

// "01-Apr-2025": the form Tally's SVFROMDATE/SVTODATE take.
std::string tally_static_date(const std::chrono::year_month_day& date);

// "2025-04-01".
std::string iso_date(const std::chrono::year_month_day& date);

// "20250401".
std::string compact_date(const std::chrono::year_month_day& date);

// A real calendar date from a YYYY-MM-DD text (exactly that shape), else nothing.
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text);

// A real calendar date from a four-digit year, month and day joined by hyphens, the month and
// day in one or two digits ("2025-4-1", "2025-04-01"); else nothing.
std::optional<std::chrono::year_month_day> parse_year_month_day(std::string_view text);

// A real calendar date from exactly eight digits read as YYYYMMDD, else nothing.
std::optional<std::chrono::year_month_day> parse_yyyymmdd(std::string_view text);

// A real calendar date from day, month and four-digit year joined by hyphens, the day and a
// numeric month in one or two digits, or the month as its English three-letter abbreviation
// in any case ("1-4-2025", "01-04-2025", "18-Mar-2026"); else nothing.
std::optional<std::chrono::year_month_day> parse_day_month_year(std::string_view text);

}  // namespace tally_agent
