// Per-company memory (period_memory.json) of the last real reporting period seen, so that
// Tally's fresh-session default (from = to = its current date) never becomes the company's
// period: it is replaced by the remembered period or the financial year around that day.
// One per process, owned by the Tally runtime; Tally reads and session settings are passed
// in as callables. Every call is thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

// A reporting period, both halves YYYYMMDD.
struct TallyPeriod {
  std::string from;
  std::string to;
  bool operator==(const TallyPeriod& other) const { return from == other.from && to == other.to; }
  bool operator!=(const TallyPeriod& other) const { return !(*this == other); }
};

// Tally's period for a company (nothing when it could not be read). May throw.
using PeriodReader = std::function<std::optional<TallyPeriod>(const std::string& company)>;
// Sets Tally's XML-session period of a company (the period reset report). May throw.
using PeriodSetter = std::function<void(const std::string& company, const TallyPeriod& period)>;

// The company name trimmed and lower-cased (Unicode), the key of memory and guard alike.
std::string period_company_key(std::string_view company);

// April 1 to March 31 around a YYYYMMDD date; nothing when it is not such a date.
std::optional<TallyPeriod> fy_containing(std::string_view yyyymmdd);

// True when from, to and Tally's current date are one and the same text.
bool is_session_default(const std::optional<TallyPeriod>& period, const std::optional<std::string>& current_date);

// Days from..to counting both ends, when both halves are real YYYYMMDD dates.
std::optional<long> period_days(const TallyPeriod& period);

class PeriodMemory {
 public:
  static constexpr double SET_INTERVAL_S = 300.0;
  static constexpr double STEADY_S = 600.0;
  static constexpr long MIN_REMEMBER_DAYS = 28;

  // `file` absent: nothing is read or written (the data folder could not be resolved).
  PeriodMemory(std::optional<std::filesystem::path> file, std::shared_ptr<MonotonicClock> clock);

  std::optional<TallyPeriod> get(std::string_view company);
  void remember(std::string_view company, const TallyPeriod& period);
  void observe(std::string_view company, const TallyPeriod& period);
  bool may_set(std::string_view company);

  // The period to treat as the person's (WEXEL_PERIOD_MEMORY off: `period` unchanged).
  std::optional<TallyPeriod> person_period(std::string_view company, const std::optional<TallyPeriod>& period,
                                           const std::optional<std::string>& current_date,
                                           const PeriodSetter& set_session = {},
                                           const PeriodReader& read_period = {});

  static bool enabled();

 private:
  struct Candidate {
    TallyPeriod period;
    double since = 0;
  };
  void load_locked();
  void remember_locked(const std::string& key, const TallyPeriod& period);

  std::optional<std::filesystem::path> file_;
  std::shared_ptr<MonotonicClock> clock_;
  std::mutex mu_;
  bool loaded_ = false;
  nlohmann::ordered_json stored_ = nlohmann::ordered_json::object();  // key -> [from, to]
  std::map<std::string, double> last_set_;
  std::map<std::string, Candidate> candidates_;
};

}  // namespace tally_agent
