// Keeps dated reports sent for the cloud (and for other programs through the proxy) from
// leaving Tally's XML-session period moved: the person's period is held around each burst of
// such reports and put back with a tiny reset report once the burst is quiet. One per process,
// owned by the Tally runtime; Tally reads and the reset are passed in as callables and never
// run under the guard's lock. Every call is thread-safe and never throws.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/tally/governance/period_memory.hpp"

namespace tally_agent {

// The dates a report sets; either half may be absent.
struct PeriodWindow {
  std::optional<std::string> from;
  std::optional<std::string> to;
  bool operator==(const PeriodWindow& other) const { return from == other.from && to == other.to; }
};

// The window of a dated report (a TYPE Data export, or an "Export Data" with a REPORTNAME, that
// carries SVFROMDATE/SVTODATE); nothing for collection and function exports and for imports.
std::optional<PeriodWindow> dated_report(std::string_view xml);

// A present period matches a window when each present half of the window equals its half.
bool period_matches_window(const std::optional<TallyPeriod>& period, const PeriodWindow& window);

// The one-line reset report that puts the company's session period back.
std::string reset_xml(std::string_view company, const TallyPeriod& period);

class PeriodGuard {
 public:
  static constexpr double QUIET_S = 45.0;
  static constexpr double RETRY_S = 60.0;
  static constexpr int MAX_ATTEMPTS = 3;
  static constexpr double WINDOW_MEMORY_S = 1800.0;
  static constexpr std::size_t WINDOW_MEMORY_MAX = 2000;

  using CoolingCheck = std::function<bool()>;

  explicit PeriodGuard(std::shared_ptr<MonotonicClock> clock);

  // Call just before a request; answers the token for `after`, or nothing when unguarded.
  std::optional<std::string> before(std::string_view company, std::string_view xml,
                                    const PeriodReader& read_period, const PeriodReader& read_raw = {});
  // Call right after that request, also when it failed; "PENDING" when a hold was updated.
  std::optional<std::string> after(const std::optional<std::string>& token);
  // The person's period held for the company (nothing when none, or while switched off).
  std::optional<TallyPeriod> held_period(std::string_view company);
  // Puts the period back for every hold whose burst is over; (company, outcome) per hold acted
  // on: RESTORED, ALREADY_BACK, PERSON_CHANGED_IT, GAVE_UP or RETRY.
  std::vector<std::pair<std::string, std::string>> retry_pending(const PeriodReader& read_period,
                                                                 const PeriodSetter& send_reset,
                                                                 const CoolingCheck& cooling);
  // Whether the period matches one of the company's dated-report windows of the last 1800 s.
  bool is_ours(std::string_view company, const std::optional<TallyPeriod>& period);

  // WEXEL_PERIOD_GUARD: off only for 0/false/no/off.
  static bool enabled();

 private:
  struct Hold {
    std::string company;
    TallyPeriod user;
    int attempts = 0;
    double next_try = 0;
    int inflight = 0;
    PeriodWindow moved;
  };
  struct SeenWindow {
    PeriodWindow window;
    double at = 0;
  };

  bool recent_locked(const std::string& key, const std::optional<TallyPeriod>& period, double now) const;
  void check_person_change(const std::string& key, const std::string& company, const PeriodReader& reader);
  std::string reset_one(const std::string& key, const Hold& hold, const PeriodReader& read_period,
                        const PeriodSetter& send_reset);
  // Ends the hold, or keeps it for a burst that began meanwhile; `persons_choice` is the
  // period the person set (PERSON_CHANGED_IT), which a kept hold takes over.
  void release_locked(const std::string& key, const std::string& outcome, const std::string& suffix,
                      const std::optional<TallyPeriod>& persons_choice = std::nullopt);

  std::shared_ptr<MonotonicClock> clock_;
  std::mutex mu_;
  std::map<std::string, Hold> holds_;
  std::map<std::string, std::deque<SeenWindow>> windows_;
  std::map<std::string, TallyPeriod> last_person_;
};

}  // namespace tally_agent
