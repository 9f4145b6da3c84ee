// Reads of the XML session's reporting period and of Tally's current date, the overlays that
// report the person's period instead of a moved or fresh-session one, and the period reset.
// Borrows the TallyClient and its runtime's period guard and memory; holds no state of its
// own, so every call is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tally_agent/tally/governance/period_memory.hpp"

namespace tally_agent {

class TallyClient;

// One day from..to; both YYYY-MM-DD (or Tally's own text when it was no date), either absent.
struct PeriodDates {
  std::optional<std::string> from;
  std::optional<std::string> to;
  bool operator==(const PeriodDates&) const = default;
};

// The current-date request (one line).
extern const std::string_view CURRENT_DATE_XML;

class TallyPeriods {
 public:
  explicit TallyPeriods(TallyClient& client) : client_(client) {}

  // The session period Tally reports for the company (YYYYMMDD), or nothing. Throws only
  // TallyEncodingError.
  std::optional<TallyPeriod> read_current_period(const std::string& company);
  // Tally's current date as YYYYMMDD, or nothing. Throws only TallyEncodingError.
  std::optional<std::string> read_current_date();
  // The person's period: a fresh-session default is replaced by the remembered period or the
  // financial year around it. Throws only TallyEncodingError.
  std::optional<TallyPeriod> read_person_period(const std::string& company);
  // Sends the period reset once; its answer is not examined. Throws what the lane throws.
  void restore_period(const std::string& company, const TallyPeriod& period);

  // The target company's DPFROM/DPTO from a current-period answer; never another company's.
  static std::optional<PeriodDates> parse_current_period_xml(std::string_view answer,
                                                              const std::optional<std::string>& target);
  // `period` with the period memory applied (unchanged while the guard holds the company).
  PeriodDates person_period_dict(const std::string& company, const PeriodDates& period);
  // `period` replaced by the period the guard holds for the company, if it holds one.
  std::optional<PeriodDates> held_or_live_period(const std::string& company, const std::optional<PeriodDates>& period);

 private:
  TallyClient& client_;
};

// "2025-04-01" -> "20250401"; other text unchanged.
std::string strip_dashes(std::string_view text);
// "20250401" -> "2025-04-01"; other text unchanged.
std::string dashed_date(std::string_view yyyymmdd);

}  // namespace tally_agent
