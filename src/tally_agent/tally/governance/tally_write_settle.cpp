/*
 * Connects Tally requests with the pressure meter, the scheduler and the telemetry. A request that
 * may still be running is reported through note_request_unsettled, measured requests supply the
 * evidence that ends the hold, and heavy_request_held and wait_for_write_settle ask whether it
 * still stands. The class keeps no hold state of its own; the meter has it. Those three
 * collaborators may be null, and exceptions from them are swallowed, so this bookkeeping does not
 * make a Tally request fail.
 */
#include "tally_agent/tally/governance/tally_write_settle.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/governance/sync_telemetry.hpp"
#include "tally_agent/tally/governance/tally_io_scheduler.hpp"
#include "tally_agent/tally/governance/tally_operation_class.hpp"
#include "tally_agent/tally/governance/tally_pressure.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("TallyClient"); }

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast matters because toupper is undefined for negative char values, which bytes above 127
  // can be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// These priorities pass through the hold in heavy_request_held even when their operation is not a
// small check.
bool exempt(int priority) {
  return priority == priority_value(TallyIoPriority::VERIFY_VOUCHER) ||
         priority == priority_value(TallyIoPriority::COMPANY_GUARD) ||
         priority == priority_value(TallyIoPriority::STATUS_PROBE);
}

nlohmann::ordered_json opt(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

TallyWriteSettle::TallyWriteSettle(TallyPressure* pressure, TallyIoScheduler* scheduler, SyncTelemetry* telemetry,
                                   std::shared_ptr<MonotonicClock> clock, std::shared_ptr<Sleeper> sleeper)
    : pressure_(pressure), scheduler_(scheduler), telemetry_(telemetry), clock_(std::move(clock)),
      sleeper_(std::move(sleeper)) {}

// One sign is enough: the label in either case, the import tag in the envelope, or a write
// priority. The tag must match exactly, so one with blanks around Import is recognised only
// through the label or the priority.
bool TallyWriteSettle::is_write_request(std::string_view op, std::optional<int> priority, std::string_view envelope) {
  try {
    const std::string name = upper(op);
    if (name == "IMPORT" || name == "POST_VOUCHER") return true;
    if (envelope.find("<TALLYREQUEST>Import") != std::string_view::npos) return true;
    if (priority) {
      return *priority == priority_value(TallyIoPriority::POST_VOUCHER) ||
             *priority == priority_value(TallyIoPriority::MASTER_MUTATION);
    }
  } catch (...) {
  }
  return false;
}

// True means no hold stands, or none can be known because there is no meter or an exception
// occurred; the write may then go ahead. False means the hold outlasted the wait. A limit of 0 or
// less skips the loop and answers the present state.
bool TallyWriteSettle::wait_for_write_settle(std::string_view op, std::optional<double> wait_s) {
  try {
    if (!pressure_ || !pressure_->heavy_held()) return true;
    const double limit = wait_s.value_or(WRITE_SETTLE_WAIT_S);
    char limit_text[32];
    std::snprintf(limit_text, sizeof(limit_text), "%.0f", limit);
    logger().warning(
        "TALLY_WRITE_WAITING_FOR_SETTLE op=%s - an earlier request may still be running inside Tally; "
        "waiting up to %ss for proof it finished",
        op, std::string(limit_text));
    const double deadline = clock_->now() + limit;
    while (clock_->now() < deadline) {
      // A wake means the connector is stopping: stop waiting and answer what we know.
      const bool woken = sleeper_->sleep_for(POLL_S);
      // Checked before the wake, so a hold that ended during the last sleep still answers true
      // when the connector is stopping.
      if (!pressure_->heavy_held()) return true;
      if (woken) break;
    }
    return !pressure_->heavy_held();
  } catch (...) {
    return true;
  }
}

bool TallyWriteSettle::heavy_request_held(std::string_view op, std::optional<int> priority) const {
  try {
    if (is_light_op(op)) return false;
    if (!pressure_ || !pressure_->heavy_held()) return false;
    // The caller's priority takes precedence; only without one is it derived from the label. For
    // instance, a read sent with VERIFY_VOUCHER passes whatever its label says.
    const int p = priority ? *priority : priority_value(priority_for_operation(op));
    return !exempt(p);
  } catch (...) {
    // A failure here lets the request through instead of blocking it.
    return false;
  }
}

void TallyWriteSettle::note_tally_pressure(std::string_view op, double ms, bool ok, std::optional<long long> size,
                                            std::optional<double> wire_ms) {
  try {
    if (pressure_) pressure_->note(op, ms, ok, size, wire_ms);
  } catch (...) {
  }
}

void TallyWriteSettle::note_request_unsettled(std::string_view op, std::string_view reason) {
  try {
    if (pressure_) pressure_->note_request_unsettled(op, reason);
  } catch (...) {
  }
}

// The two steps have separate try blocks, so trouble in the meter does not cost the telemetry
// note. The evidence comes first because the second step returns early without telemetry.
void TallyWriteSettle::note_request_measure(std::string_view op, double elapsed_ms, double wire_ms,
                                             double throttle_ms, long long chars, bool ok) {
  try {
    if (pressure_) pressure_->note_settle_evidence(op, wire_ms, ok);
  } catch (...) {
  }
  try {
    if (!telemetry_) return;
    TallyNote note;
    note.wire_ms = static_cast<long long>(wire_ms);
    // The time spent outside Tally: 5000 ms in total with 4200 ms on the wire gives 800. The floor
    // of 0 covers a wire time measured longer than the total.
    note.wait_ms = static_cast<long long>(std::max(0.0, elapsed_ms - wire_ms));
    note.throttle_ms = static_cast<long long>(throttle_ms);
    note.nbytes = chars;
    note.ok = ok;
    telemetry_->note_tally(op, note);
  } catch (...) {
  }
}

bool TallyWriteSettle::tally_foreground_work_waiting() const {
  try {
    return scheduler_ && scheduler_->has_waiting_foreground();
  } catch (...) {
    return false;
  }
}

// Without a scheduler, waiting is 0 and post_waiting is absent, so readers must not expect that
// key every time.
nlohmann::ordered_json TallyWriteSettle::tally_scheduler_snapshot() const {
  nlohmann::ordered_json snap;
  if (!scheduler_) {
    snap["enabled"] = false;
    snap["owner"] = nullptr;
    snap["waiting"] = 0;
    return snap;
  }
  try {
    nlohmann::ordered_json owner = nullptr;
    // The owner stays null when nobody holds the scheduler.
    if (const auto o = scheduler_->current_owner()) {
      owner = {{"operation", o->operation}, {"priority", o->priority}, {"request_id", opt(o->request_id)},
               {"command_id", opt(o->command_id)}, {"sync_run_id", opt(o->sync_run_id)}, {"held_ms", o->held_ms}};
    }
    snap["enabled"] = true;
    snap["owner"] = owner;
    snap["waiting"] = scheduler_->waiting_count();
    snap["post_waiting"] = scheduler_->waiting_count(priority_value(TallyIoPriority::POST_VOUCHER));
  } catch (...) {
    // Replaces the whole object, so a half-filled snapshot is not returned. Here waiting is null,
    // meaning unknown, as opposed to the 0 given without a scheduler.
    snap = {{"enabled", true}, {"owner", nullptr}, {"waiting", nullptr}};
  }
  return snap;
}

}  // namespace tally_agent
