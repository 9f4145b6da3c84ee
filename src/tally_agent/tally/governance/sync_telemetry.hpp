// Where the time of a voucher sync run goes (Tally requests, parsing, uploads, the scan's own
// pauses): one log line per window and per run, and the time of each measuring thread's last
// Tally answer for the sync's stall check. Runs and windows are private to the thread that
// began them; every call is thread-safe and never throws. One per process (the default below).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

// One Tally answer (or failed wire call) as the Tally client reports it.
struct TallyNote {
  std::optional<long long> wire_ms;  // milliseconds Tally took on the wire
  std::optional<long long> wait_ms;  // milliseconds waited before the wire
  long long throttle_ms = 0;
  long long nbytes = 0;              // size of the answer
  bool ok = true;
};

// The close of one window of a run.
struct WindowEnd {
  std::string vtype;
  std::string start;   // a date, or "alter:<id>" for incremental windows
  std::string end;
  long long vouchers = 0;
  long long lines = 0;
  std::string outcome = "ok";  // ok, upload_incomplete, empty, read_failed, company_switched
};

class SyncTelemetry {
 public:
  explicit SyncTelemetry(std::shared_ptr<MonotonicClock> clock = system_monotonic_clock());
  ~SyncTelemetry();
  SyncTelemetry(const SyncTelemetry&) = delete;
  SyncTelemetry& operator=(const SyncTelemetry&) = delete;

  // Starts measuring on the calling thread; answers the run id ("" when it fails).
  std::string begin_run(std::string_view kind = "voucher");
  bool active() const;
  void begin_window();
  void note_tally(std::string_view op, const TallyNote& note);
  // Adds to parse_ms, upload_ms, upload_bytes, chunks or pause_ms; other keys are ignored.
  void note(std::string_view key, double value);
  void end_window(const WindowEnd& window);
  void end_run(std::string_view status);
  std::optional<double> last_answer_at(std::thread::id thread) const;

  // Summed lengths of each record's ledger_entries and inventory_entries lists.
  static long long count_lines(const nlohmann::json& vouchers);

  struct Run;  // one thread's run; defined in the source

 private:
  Run* current() const;

  std::shared_ptr<MonotonicClock> clock_;
  std::uint64_t serial_;
  mutable std::mutex answer_lock_;
  std::map<std::thread::id, double> last_answer_;
};

// The process's telemetry, on the real monotonic clock.
SyncTelemetry& default_sync_telemetry();

}  // namespace tally_agent
