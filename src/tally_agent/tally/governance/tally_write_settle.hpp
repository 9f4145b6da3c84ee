// The Tally client's small hooks into the pressure meter, the scheduler and the sync telemetry:
// holding heavy requests and writes while an earlier request may still run inside Tally, a
// bounded wait for a settled Tally before a write, and the feeding of every answer and failure.
// Owned by the Tally client (it borrows the runtime's meter, scheduler and telemetry, any of
// which may be absent); every call is thread-safe and never throws.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

class TallyPressure;
class TallyIoScheduler;
class SyncTelemetry;

class TallyWriteSettle {
 public:
  static constexpr double WRITE_SETTLE_WAIT_S = 30.0;
  static constexpr double POLL_S = 0.25;

  // `scheduler` is null when the scheduler is switched off.
  TallyWriteSettle(TallyPressure* pressure, TallyIoScheduler* scheduler, SyncTelemetry* telemetry,
                   std::shared_ptr<MonotonicClock> clock, std::shared_ptr<Sleeper> sleeper);

  // Whether the request counts as a write for the settle wait: the name IMPORT or POST_VOUCHER
  // (any case), an envelope holding "<TALLYREQUEST>Import" exactly, or a write priority.
  static bool is_write_request(std::string_view op, std::optional<int> priority, std::string_view envelope);

  // True once Tally is settled (at once when the meter holds nothing); false when the limit
  // (default WRITE_SETTLE_WAIT_S) passes unsettled. Sleeps in POLL_S steps on the calling thread.
  bool wait_for_write_settle(std::string_view op, std::optional<double> wait_s = std::nullopt);

  // Whether the request must not be sent now (called inside the lease and the I/O lock).
  bool heavy_request_held(std::string_view op, std::optional<int> priority) const;

  void note_tally_pressure(std::string_view op, double ms, bool ok, std::optional<long long> size = std::nullopt,
                            std::optional<double> wire_ms = std::nullopt);
  void note_request_unsettled(std::string_view op, std::string_view reason);
  void note_request_measure(std::string_view op, double elapsed_ms, double wire_ms, double throttle_ms,
                             long long chars, bool ok);

  // Whether a request of priority VERIFY_VOUCHER (10) or more urgent waits for the wire.
  bool tally_foreground_work_waiting() const;
  // {"enabled", "owner", "waiting", "post_waiting"} of the scheduler (owner null when free).
  nlohmann::ordered_json tally_scheduler_snapshot() const;

 private:
  TallyPressure* pressure_;
  TallyIoScheduler* scheduler_;
  SyncTelemetry* telemetry_;
  std::shared_ptr<MonotonicClock> clock_;
  std::shared_ptr<Sleeper> sleeper_;
};

}  // namespace tally_agent
