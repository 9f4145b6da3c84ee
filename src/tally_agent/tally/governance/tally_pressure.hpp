// Tally pressure meter: watches Tally's reply times and tells the connector's own background
// reads when to wait (cool-down), whether Tally is ready again after it went away or the
// company changed (warm-up), and whether an unanswered request may still run inside Tally
// (unsettled hold). One per process, owned by TallyRuntime; no I/O; every call thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

// Small checks, matched exactly and case-sensitively against the operation label.
bool is_light_op(std::string_view op);

class TallyPressure {
 public:
  static constexpr double LIGHT_SLOW_MS = 3000;
  static constexpr double HEAVY_SLOW_MS = 10000;
  static constexpr double BASE_COOL_S = 120.0;
  static constexpr double MAX_COOL_S = 900.0;
  static constexpr double QUIET_RESET_S = 600.0;
  static constexpr int READY_CHECKS = 3;
  static constexpr double RESTART_MIN_S = 90.0;
  static constexpr double SWITCH_MIN_S = 20.0;
  static constexpr double WARMUP_MAX_S = 900.0;
  static constexpr int SETTLE_CHECKS = 2;
  static constexpr long long BIG_REPLY_CHARS = 256000;
  static constexpr double SLOWER_THAN_USUAL = 1.6;
  static constexpr double SLOWER_THAN_USUAL_SMALL = 2.5;
  static constexpr double FIRST_SLOW_MS_PER_KB = 8.0;
  static constexpr double FIRST_SLOW_SMALL_MS = 30000;
  static constexpr double HARD_SLOW_MS = 180000;
  static constexpr std::size_t USUAL_SAMPLES = 15;
  static constexpr std::size_t USUAL_MIN_SAMPLES = 3;
  // Kinds of read whose usual cost is remembered; other programs' labels ("PROXY:...") are
  // unbounded, so the least recently used kind is forgotten past this many.
  static constexpr std::size_t MAX_HISTORY_KINDS = 256;

  struct Snapshot {
    bool cooling = false;  // a cool-down lasts (warm-up not included)
    int level = 0;
    long long seconds_left = 0;
    bool warming = false;  // a warm-up runs (read without ending it)
    std::string warm_reason;
    bool heavy_held = false;
  };

  explicit TallyPressure(std::shared_ptr<MonotonicClock> clock = system_monotonic_clock());

  // One reply: ms is the request's total time (queue wait included), ok means HTTP 200, size
  // the reply's length in characters and wire_ms Tally's answering time, when known.
  // Answers true when the reply counted as pressure.
  bool note(std::string_view op, double ms, bool ok, std::optional<long long> size = std::nullopt,
            std::optional<double> wire_ms = std::nullopt);

  // The fixed-limit judgement, without history.
  static bool is_pressure(std::string_view op, double ms, bool ok);

  void note_request_unsettled(std::string_view op, std::string_view reason = "");
  void note_settle_evidence(std::string_view op, double wire_ms, bool ok);
  bool heavy_held() const;

  void note_tally_away(std::string_view reason = "Tally went away");
  void note_company_switch(std::string_view company);
  void note_company_seen(std::optional<std::string_view> company);

  // True while a warm-up runs; ends it (and logs) once the company is ready or it is too old.
  bool warming();
  // True while a warm-up runs or a cool-down lasts.
  bool cooling();
  long long seconds_left() const;
  Snapshot snapshot() const;

  // Number of kinds of read with a remembered usual cost.
  std::size_t history_kinds() const;

 private:
  struct Verdict {
    bool pressure = false;
    std::string reason;
    bool record = false;  // add cost to the history of kind
    std::pair<std::string, bool> kind;
    double cost = 0;
  };

  using Kind = std::pair<std::string, bool>;
  struct History {
    std::deque<double> costs;
    std::list<Kind>::iterator recency;  // position in recency_
  };

  Verdict judge(std::string_view op, double ms, bool ok, std::optional<long long> size,
                std::optional<double> wire_ms) const;
  void remember_cost(const std::pair<std::string, bool>& kind, double cost);
  void start_warmup(double min_s, std::string reason);

  std::shared_ptr<MonotonicClock> clock_;
  mutable std::mutex mu_;
  int level_ = 0;
  double cool_until_ = 0;
  std::optional<double> last_pressure_at_;
  bool announced_clear_ = true;
  std::optional<double> warm_since_;
  double warm_min_ = 0;
  std::string warm_reason_;
  int fast_run_ = 0;
  int same_company_run_ = 0;
  std::string warm_company_;
  std::optional<double> unsettled_since_;
  std::string unsettled_op_;
  int settle_run_ = 0;
  std::map<Kind, History> usual_;
  std::list<Kind> recency_;  // most recently used kind first
};

}  // namespace tally_agent
