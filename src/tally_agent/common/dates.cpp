/*
 * Reads and writes the date spellings by cutting text at hyphens or fixed positions and checking
 * the pieces. The parse functions end in make_date, so they give only real calendar dates, while
 * the normalising functions may hand back text that is no date. normalize_date unifies the
 * separators and lets read_date try its readings in turn. The financial-year functions work on the
 * same helpers, compute_fy on year and month alone and compute_fy_end on a full date.
 */
#include "tally_agent/common/dates.hpp"

#include <array>
#include <cstdio>

#include <re2/re2.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

// Fixed English names, so reading and writing do not depend on the locale; the index plus 1 is the
// month number.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks nothing itself: callers pass only ASCII digits, at most six of them, so the int cannot
// overflow.
int to_int(std::string_view s) {
  int v = 0;
  for (const char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string digits_of(std::string_view s) {
  std::string out;
  for (const char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::optional<year_month_day> make_date(int y, int m, int d) {
  // The range test comes first because chrono's month and day hold only small numbers. ok() then
  // refuses days the month lacks: 2024-02-29 passes, 2025-02-29 does not.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// The flag matters only for a value of nothing but white space: with false it gives an empty text,
// with true it gives nothing.
std::optional<std::string> hyphenate_eight_digits(std::optional<std::string_view> value, bool blank_is_nothing) {
  if (!value || value->empty()) return std::nullopt;
  std::string text = trim_text(*value);
  if (blank_is_nothing && text.empty()) return std::nullopt;
  if (text.size() == 8 && all_digits(text))
    return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
  return text;
}

// Expects slashes and blanks already turned into hyphens. The first reading that succeeds wins; a
// text like "2025-02-30" fails the calendar check of the first and is returned unchanged by the
// last, which looks only at the shape.
std::optional<std::string> read_date(const std::string& working) {
  // Eight digits in year, month, day order.
  const std::string digits = digits_of(working);
  // Digits are collected from the whole text, so "2025-04-01" is read here as well as "20250401".
  // "01-04-2025" also has eight digits, but they read as month 20, so it falls through and
  // normalize_date returns it unchanged.
  if (digits.size() == 8) {
    if (auto d = make_date(to_int(digits.substr(0, 4)), to_int(digits.substr(4, 2)), to_int(digits.substr(6, 2))))
      return iso_date(*d);
  }
  // Day, month abbreviation, year.
  std::string collapsed;
  // Runs of hyphens shrink to one: "1 - Apr - 25" arrives as "1---Apr---25" and becomes
  // "1-Apr-25", which the pattern accepts.
  for (const char c : working)
    if (!(c == '-' && !collapsed.empty() && collapsed.back() == '-')) collapsed.push_back(c);
  static const RE2 kDayMonthYear("(\\d{1,2})-?([A-Za-z]{3})-?(\\d{2,4})");
  std::string day_text, month_text, year_text;
  if (RE2::FullMatch(collapsed, kDayMonthYear, &day_text, &month_text, &year_text)) {
    int m = 0;
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
      bool same = true;
      // Setting bit 0x20 makes ASCII capitals small, so "APR" and "apr" both match "Apr".
      for (std::size_t k = 0; k < 3; ++k)
        same = same && ((month_text[k] | 0x20) == (kMonths[i][k] | 0x20));
      if (same) m = static_cast<int>(i) + 1;
    }
    int y = to_int(year_text);
    // Two-digit years belong to the 2000s: 25 becomes 2025 and 99 becomes 2099.
    if (y < 100) y += 2000;
    // An abbreviation that names no month leaves m at 0.
    if (m != 0) {
      if (auto d = make_date(y, m, to_int(day_text))) return iso_date(*d);
    }
  }
  // Already in the YYYY-MM-DD shape: kept as it stands.
  if (working.size() == 10 && working[4] == '-' && working[7] == '-' && all_digits(working.substr(0, 4)) &&
      all_digits(working.substr(5, 2)) && all_digits(working.substr(8, 2)))
    return working;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> iso_date_from_tally(std::optional<std::string_view> value) {
  return hyphenate_eight_digits(value, false);
}

std::optional<std::string> normalize_tally_date_strict(std::optional<std::string_view> value) {
  return hyphenate_eight_digits(value, true);
}

std::optional<std::string> normalize_date(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  const std::string trimmed = trim_text(*value);
  if (trimmed.empty()) return std::nullopt;
  std::string working = trimmed;
  for (char& c : working)
    if (c == '/' || c == ' ') c = '-';
  std::optional<std::string> result = read_date(working);
  // The fallback is the value as it came in, outer white space included, not the trimmed or
  // hyphenated copy.
  if (!result) result = std::string(*value);
  log::get_logger("VedivUvaveviza").info("DEBUG_DATE: input=%r output=%r", std::string(*value), *result);
  return result;
}

std::optional<std::string> compute_fy(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  const std::string text(*value);
  const std::string digits = digits_of(text);
  // A four-digit year with month and day needs at least six digits: "2025-4-1" has exactly six and
  // goes on, "2025-4" has five and gives nothing.
  if (digits.size() < 6) return std::nullopt;
  std::string year_text, month_text;
  const auto first = text.find('-');
  if (first != std::string::npos) {
    const auto second = text.find('-', first + 1);
    year_text = trim_text(std::string_view(text).substr(0, first));
    month_text = trim_text(std::string_view(text).substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  } else {
    year_text = digits.substr(0, 4);
    month_text = digits.substr(4, 2);
  }
  // The limit of six digits keeps to_int within range, as hyphenated pieces can have any length.
  if (!all_digits(year_text) || !all_digits(month_text) || year_text.size() > 6 || month_text.size() > 6)
    return std::nullopt;
  const int y = to_int(year_text);
  const int m = to_int(month_text);
  // The year starts in April, so 2025-04-01 and 2026-03-31 both have 2025 as first year and give
  // "2025-26".
  const int first_year = m >= 4 ? y : y - 1;
  const std::string second_year = std::to_string(first_year + 1);
  // Only the last two digits of the second year are kept, so 1999 gives "1999-00".
  return std::to_string(first_year) + "-" + second_year.substr(second_year.size() >= 2 ? second_year.size() - 2 : 0);
}

std::optional<std::string> compute_fy_end(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  std::optional<year_month_day> start;
  if (value->find('-') != std::string_view::npos) {
    // Only the first ten characters count, so a time after the date, as in "2025-04-01T10:00", is
    // ignored.
    start = parse_iso_date(value->substr(0, 10));
  } else {
    const std::string digits = digits_of(*value);
    if (digits.size() >= 8)
      start = make_date(to_int(digits.substr(0, 4)), to_int(digits.substr(4, 2)), to_int(digits.substr(6, 2)));
  }
  if (!start) return std::nullopt;
  const year_month_day next{start->year() + std::chrono::years{1}, start->month(), start->day()};
  // A start on 29 February has no such day a year later, so it gives nothing.
  if (!next.ok() || static_cast<int>(next.year()) > 9999) return std::nullopt;
  // Going through a day count carries the step back over month and year ends: 2025-04-01 gives
  // 2026-04-01 above and 2026-03-31 here.
  const year_month_day end{std::chrono::sys_days{next} - std::chrono::days{1}};
  return iso_date(end);
}

std::string tally_static_date(const year_month_day& date) {
  char buf[32];
  // Adding 11 modulo 12 turns the month into a table index, April going from 4 to 15 to 3, and
  // keeps the index inside the table whatever the month holds.
  std::snprintf(buf, sizeof buf, "%02u-%s-%04d", static_cast<unsigned>(date.day()),
                kMonths[(static_cast<unsigned>(date.month()) + 11) % 12], static_cast<int>(date.year()));
  return buf;
}

std::string iso_date(const year_month_day& date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buf;
}

std::string compact_date(const year_month_day& date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return buf;
}

std::optional<year_month_day> parse_year_month_day(std::string_view text) {
  const auto first = text.find('-');
  const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
  if (first != 4 || second == std::string_view::npos) return std::nullopt;
  // The day runs to the end of the text, so a time or a third hyphen after it fails the digit
  // check.
  const std::string_view y = text.substr(0, 4), m = text.substr(5, second - 5), d = text.substr(second + 1);
  if (!all_digits(y) || !all_digits(m) || !all_digits(d) || m.size() > 2 || d.size() > 2) return std::nullopt;
  return make_date(to_int(y), to_int(m), to_int(d));
}

std::optional<year_month_day> parse_yyyymmdd(std::string_view text) {
  if (text.size() != 8 || !all_digits(text)) return std::nullopt;
  return make_date(to_int(text.substr(0, 4)), to_int(text.substr(4, 2)), to_int(text.substr(6, 2)));
}

std::optional<year_month_day> parse_day_month_year(std::string_view text) {
  const auto first = text.find('-');
  const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view day_text = text.substr(0, first);
  const std::string_view month_text = text.substr(first + 1, second - first - 1);
  const std::string_view year_text = text.substr(second + 1);
  if (day_text.empty() || day_text.size() > 2 || !all_digits(day_text)) return std::nullopt;
  if (year_text.size() != 4 || !all_digits(year_text)) return std::nullopt;
  // Stays 0 when the month cannot be read, which make_date refuses.
  int m = 0;
  if (!month_text.empty() && month_text.size() <= 2 && all_digits(month_text)) {
    m = to_int(month_text);
  } else if (month_text.size() == 3) {
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
      bool same = true;
      for (std::size_t k = 0; k < 3; ++k) same = same && ((month_text[k] | 0x20) == (kMonths[i][k] | 0x20));
      if (same) m = static_cast<int>(i) + 1;
    }
  }
  return make_date(to_int(year_text), m, to_int(day_text));
}

std::optional<year_month_day> parse_iso_date(std::string_view text) {
  // The length is tested first so that the fixed positions exist.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return std::nullopt;
  return make_date(to_int(y), to_int(m), to_int(d));
}

}  // namespace tally_agent
