/*
 * Works out which reporting period counts as the person's when Tally shows just its one-day
 * session default. person_period passes an ordinary period to observe, which stores it once it has
 * stayed the same long enough; a default is swapped for the stored period or the financial year,
 * and the session may be set to match. One mutex covers the stored map, the candidates and the set
 * times, and the functions ending in _locked expect it to be held. The file is loaded on first use
 * and rewritten when a stored period changes.
 */
#include "tally_agent/tally/governance/period_memory.hpp"

#include <chrono>
#include <exception>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/exception_text.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("TallyClient"); }

// Padding keeps the year four characters wide, so the joined dates stay eight characters long.
std::string four_digits(int year) {
  std::string text = std::to_string(year);
  while (text.size() < 4) text.insert(text.begin(), '0');
  return text;
}

}  // namespace

std::string period_company_key(std::string_view company) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(company.data(), static_cast<int32_t>(company.size())));
  text.trim();
  // The root locale gives the same key on every machine; a Turkish locale, for example, would
  // lower-case "I" differently and miss stored entries.
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<TallyPeriod> fy_containing(std::string_view yyyymmdd) {
  const auto date = parse_yyyymmdd(yyyymmdd);
  if (!date) return std::nullopt;
  const int y = static_cast<int>(date->year());
  // January to March belong to the year that began the April before: 20260318 gives
  // 20250401..20260331, while 20260401 gives 20260401..20270331.
  const int start = static_cast<unsigned>(date->month()) >= 4 ? y : y - 1;
  return TallyPeriod{four_digits(start) + "0401", four_digits(start + 1) + "0331"};
}

bool is_session_default(const std::optional<TallyPeriod>& period, const std::optional<std::string>& current_date) {
  return period && current_date && !period->from.empty() && period->from == period->to &&
         period->from == *current_date;
}

std::optional<long> period_days(const TallyPeriod& period) {
  const auto from = parse_yyyymmdd(period.from);
  const auto to = parse_yyyymmdd(period.to);
  if (!from || !to) return std::nullopt;
  // Both ends count: 20260301..20260331 is a difference of 30 plus 1, so 31 days. A reversed
  // period gives zero or less, which spans_enough turns down.
  return static_cast<long>((std::chrono::sys_days(*to) - std::chrono::sys_days(*from)).count()) + 1;
}

namespace {
// The limit of 28 days lets a whole February through (20260201..20260228 is 27 + 1) but keeps
// single days and weeks out of the memory. Halves that are not dates fail as well.
bool spans_enough(const TallyPeriod& period) {
  const auto days = period_days(period);
  return days && *days >= PeriodMemory::MIN_REMEMBER_DAYS;
}
}  // namespace

PeriodMemory::PeriodMemory(std::optional<std::filesystem::path> file, std::shared_ptr<MonotonicClock> clock)
    : file_(std::move(file)), clock_(std::move(clock)) {}

bool PeriodMemory::enabled() { return env::default_on("WEXEL_PERIOD_MEMORY"); }

void PeriodMemory::load_locked() {
  if (loaded_) return;
  // Set before the read, so a missing or unreadable file is tried once per process and not on
  // every call.
  loaded_ = true;
  // The throwing form of exists() would carry a bad path (a name too long, a symlink loop) out
  // of person_period into the caller's period read.
  std::error_code ec;
  if (!file_) return;
  if (!std::filesystem::exists(*file_, ec)) {
    if (ec) logger().warning("PERIOD_MEMORY unreadable (%s) - starting empty", ec.message());
    return;
  }
  std::string error;
  const auto doc = read_ordered_json_file(*file_, &error);
  if (!doc) {
    logger().warning("PERIOD_MEMORY unreadable (%s) - starting empty", error.empty() ? "unreadable file" : error);
    return;
  }
  if (!doc->is_object()) return;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const auto& value = it.value();
    // A malformed entry is skipped alone and the others still load. Just the two strings are
    // checked here; whether they are dates of a sufficient span is checked in get.
    if (!value.is_array() || value.size() < 2 || !value[0].is_string() || !value[1].is_string()) continue;
    stored_[it.key()] = nlohmann::ordered_json::array({value[0], value[1]});
  }
}

std::optional<TallyPeriod> PeriodMemory::get(std::string_view company) {
  std::lock_guard<std::mutex> lock(mu_);
  load_locked();
  const auto it = stored_.find(period_company_key(company));
  if (it == stored_.end()) return std::nullopt;
  TallyPeriod period{(*it)[0].get<std::string>(), (*it)[1].get<std::string>()};
  // Entries from the file have not passed remember_locked, so the span is tested again before one
  // is handed out.
  if (!spans_enough(period)) return std::nullopt;
  return period;
}

void PeriodMemory::remember(std::string_view company, const TallyPeriod& period) {
  std::lock_guard<std::mutex> lock(mu_);
  load_locked();
  remember_locked(period_company_key(company), period);
}

void PeriodMemory::remember_locked(const std::string& key, const TallyPeriod& period) {
  if (key.empty() || period.from.empty() || period.to.empty() || !spans_enough(period)) return;
  const auto value = nlohmann::ordered_json::array({period.from, period.to});
  const auto it = stored_.find(key);
  // observe comes back here on each call once a period is steady; this test keeps that from
  // rewriting the file every time.
  if (it != stored_.end() && *it == value) return;
  // Memory is updated before the file, so a failed save still leaves the period in force for this
  // process.
  stored_[key] = value;
  if (!file_) return;
  std::string error;
  if (!atomic_write_text(*file_, json_text::spaced(stored_, true), {}, &error)) {
    logger().warning("PERIOD_MEMORY not saved (%s)", error);
  }
}

void PeriodMemory::observe(std::string_view company, const TallyPeriod& period) {
  std::lock_guard<std::mutex> lock(mu_);
  load_locked();
  const std::string key = period_company_key(company);
  const double now = clock_->now();
  const auto it = candidates_.find(key);
  // A different period restarts the wait. First seen at 100 s and still the same at 700 s, a
  // period is stored (600 >= 600); had another one appeared at 400 s, the count would start again
  // from there.
  if (it == candidates_.end() || it->second.period != period) {
    candidates_[key] = Candidate{period, now};
    return;
  }
  if (now - it->second.since >= STEADY_S) remember_locked(key, period);
}

bool PeriodMemory::may_set(std::string_view company) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string key = period_company_key(company);
  const double now = clock_->now();
  const auto it = last_set_.find(key);
  if (it != last_set_.end() && now - it->second < SET_INTERVAL_S) return false;
  // The time is noted when permission is given, not when the setting succeeds, so a failed attempt
  // also has to wait out the interval. After a yes at 0 s, a call at 299 s is refused and one at
  // 300 s allowed.
  last_set_[key] = now;
  return true;
}

std::optional<TallyPeriod> PeriodMemory::person_period(std::string_view company,
                                                       const std::optional<TallyPeriod>& period,
                                                       const std::optional<std::string>& current_date,
                                                       const PeriodSetter& set_session,
                                                       const PeriodReader& read_period) {
  if (!enabled() || !period) return period;
  if (!is_session_default(period, current_date)) {
    observe(company, *period);
    return period;
  }
  // get takes and releases the mutex by itself, as may_set does, so the callables below run
  // without it. The current date can be dereferenced because is_session_default was true.
  const auto remembered = get(company);
  const auto chosen = remembered ? remembered : fy_containing(*current_date);
  if (!chosen) return period;  // a default day that is not a date: nothing better to offer
  if (set_session && may_set(company)) {
    const std::string name(company);
    try {
      set_session(name, *chosen);
      std::optional<TallyPeriod> now_shows;
      try {
        if (read_period) now_shows = read_period(name);
      } catch (...) {
        now_shows.reset();  // the setting went out; only its read-back is unknown
      }
      std::string suffix;
      if (now_shows && *now_shows != *chosen) suffix = " - Tally now shows " + now_shows->from + ".." + now_shows->to;
      logger().info(
          "PERIOD_SESSION_DEFAULT company=%s Tally session started on %s (one day = its current date); set to "
          "%s..%s (%s)%s",
          name, *current_date, chosen->from, chosen->to, remembered ? "remembered" : "financial year", suffix);
    } catch (...) {
      // A failed setting is only logged; the caller still receives the chosen period.
      logger().warning("PERIOD_SESSION_DEFAULT company=%s could not set the session: %s", name,
                       exception_text(std::current_exception()));
    }
  }
  // Returned whether or not the session was set, so a refusal by may_set or a different read-back
  // does not bring the one-day default back.
  return chosen;
}

}  // namespace tally_agent
