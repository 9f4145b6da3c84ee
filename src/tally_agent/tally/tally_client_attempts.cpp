/*
 * Takes one admitted request to Tally: waits for a turn, posts it and repeats until an answer
 * comes, a refusal ends it or the attempts run out. run_attempts owns the loop and the scheduler
 * lease or gate slot, wire_attempt makes one exchange under io_mu_, and record_wire_failure books
 * an exchange that threw. One Attempt record passes through them with the attempt number, the
 * start time and the caller's outcome. Results are fed to the governor, settle tracker, crash
 * breaker and circuit, and the crash breaker is asked again before each send.
 */
#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent {

namespace {

namespace tc = transport;

log::Logger& logger() { return log::get_logger("TallyClient"); }

// A refusal inside the attempts must not hide that an earlier attempt already reached Tally:
// such a request is no longer safe to re-issue.
void record_refusal(RequestOutcome* outcome, std::string_view code) {
  if (!outcome) return;
  // When attempt 1 timed out on the wire and attempt 2 meets an open breaker, reached_wire is true
  // and attempts is 1, so the breaker's code is recorded with wire=true. With both still unset,
  // wire is false.
  const bool earlier_wire = outcome->reached_wire.value_or(false) && outcome->attempts.value_or(0) > 0;
  outcome->record(code, earlier_wire);
}

// Takes seconds and gives rounded milliseconds: 10.0 to 11.2346 gives 1235. A wall clock set back
// between the two readings gives 0 instead of a negative time.
long long elapsed_ms(double since, double now) { return std::max(0LL, std::llround((now - since) * 1000.0)); }

}  // namespace

std::optional<std::string> TallyClient::run_attempts(Attempt& a) {
  const TallyRequestInfo& info = a.info;
  // Seconds to wait for a turn, apart from the wire time-out: a time-out of 20 gives 45, one of 45
  // gives 60.
  const int gate_wait = std::max(a.args.timeout + 15, 45);
  for (a.number = 1; a.number <= a.args.retries + 1; ++a.number) {
    if (a.number >= 2) {
      // The attempt before may have tripped the crash breaker: no back-off, no retry.
      if (breaker_refuses(a)) return std::nullopt;
      // Background work, from VOUCHER_BACKFILL's number upwards, gives up its retry while
      // foreground work waits. Without a scheduler priority this does not apply. The outcome keeps
      // what the failed attempt wrote.
      if (a.priority && *a.priority >= priority_value(TallyIoPriority::VOUCHER_BACKFILL) &&
          settle_.tally_foreground_work_waiting()) {
        markers_.write_marker(info, "BACKGROUND_RETRY_YIELDED", {{"attempt", a.number}, {"priority", *a.priority}});
        logger().info("TALLY_BACKGROUND_RETRY_YIELDED op=%s req_id=%s — POST waiting; not retrying", info.op, info.id);
        return std::nullopt;
      }
      // Seconds: 2 before attempt 2, 4 before attempt 3, 8 from attempt 4 on. The shift count is
      // capped too, so a large retry count cannot overflow it.
      const int backoff = std::min(1 << std::min(a.number - 1, 4), 8);
      logger().info("TALLY_IO_RETRY req_id=%s attempt=%s backoff=%ss", info.id, a.number, backoff);
      // Woken early means the connector is stopping: no further attempt.
      if (clocks_.sleeper->sleep_for(backoff)) return std::nullopt;
    }
    markers_.write_marker(info, "PENDING", {{"attempt", a.number}});

    // Declared inside the loop body so that both are destroyed when the attempt ends and neither
    // is held through the next back-off. The scheduler switch decides which one is filled.
    std::optional<TallyIoScheduler::Grant> lease;
    std::optional<TallyIoSemaphore::Slot> slot;
    if (runtime_.scheduler_enabled) {
      lease.emplace(runtime_.scheduler.acquire(
          TallyIoRequest{a.priority.value_or(P_USER), info.op, info.id, std::nullopt, std::nullopt,
                         static_cast<double>(gate_wait)}));
      // A turn that did not come says nothing about Tally's health: the request ends without a
      // retry, and the governor, breaker and settle tracker are told nothing.
      if (lease->error() == TallyIoGateError::kTimeout) {
        markers_.write_marker(info, "SCHEDULER_QUEUE_TIMEOUT", {{"waited_s", gate_wait}});
        logger().warning(
            "TALLY_SCHED_QUEUE_TIMEOUT op=%s req_id=%s prio=%s — priority gate busy >%ss; skipping (not a Tally "
            "failure)",
            info.op, info.id, a.priority, gate_wait);
        record_refusal(a.outcome, tc::TALLY_SCHEDULER_TIMEOUT);
        return std::nullopt;
      }
      if (!lease->ok()) throw TallyClientError(lease->message());
    } else {
      slot = runtime_.global_io.acquire(static_cast<double>(gate_wait));
      if (!slot) {
        markers_.write_marker(info, "GLOBAL_GATE_TIMEOUT", {{"waited_s", gate_wait}});
        logger().warning(
            "TALLY_GLOBAL_GATE_BUSY op=%s req_id=%s — gate held >%ss by another request; skipping (not a Tally "
            "failure)",
            info.op, info.id, gate_wait);
        record_refusal(a.outcome, tc::TALLY_GATE_TIMEOUT);
        return std::nullopt;
      }
    }

    std::optional<std::string> answer;
    const AttemptEnd end = wire_attempt(a, answer);
    if (end == AttemptEnd::kAnswer) return answer;
    if (end == AttemptEnd::kGiveUp) return std::nullopt;
  }
  return std::nullopt;
}

bool TallyClient::breaker_refuses(Attempt& a) {
  if (runtime_.global_breaker.still_allows(in_probe())) return false;
  markers_.write_marker(a.info, "GLOBAL_BREAKER_OPEN");
  logger().warning("TALLY_GLOBAL_BREAKER_OPEN op=%s req_id=%s — Tally halted (crash cooldown); skipping", a.info.op,
                   a.info.id);
  record_refusal(a.outcome, tc::TALLY_GLOBAL_BREAKER_OPEN);
  return true;
}

// Makes one exchange while run_attempts holds the lease or slot. io_mu_ keeps this client's sends
// one at a time, from the breaker check until the post returns or throws, and is released before
// the result is booked.
TallyClient::AttemptEnd TallyClient::wire_attempt(Attempt& a, std::optional<std::string>& answer) {
  const TallyRequestInfo& info = a.info;
  const std::string& op = info.op;
  std::unique_lock<std::mutex> io(io_mu_);
  // Asked again under the lease: a hold may have begun while this request queued or backed off.
  if (breaker_refuses(a)) return AttemptEnd::kGiveUp;
  const auto held_priority = runtime_.scheduler_enabled ? a.priority : a.args.io_priority;
  if (settle_.heavy_request_held(op, held_priority)) {
    markers_.write_marker(info, "HELD_UNTIL_SETTLED");
    logger().warning(
        "TALLY_HEAVY_HELD op=%s req_id=%s - an earlier request may still be running inside Tally; not sent (waits for "
        "quick small checks)",
        op, info.id);
    record_refusal(a.outcome, tc::TALLY_CIRCUIT_OPEN);
    return AttemptEnd::kGiveUp;
  }

  // Stays empty until just before the post, so that the failure path can tell an error on the wire
  // from one before it, such as in the throttle.
  std::optional<double> wire_start;
  WireResponse response;
  try {
    a.throttle_ms = governor_.throttle() * 1000.0;
    logger().info("TALLY_IO_START op=%s req_id=%s attempt=%s url=%s", op, info.id, a.number, url());
    markers_.write_phase(info, "STARTED", {{"attempt", a.number}});
    // Set before the post: if that throws, the caller must still see that the request may have
    // reached Tally.
    if (a.outcome) {
      a.outcome->reached_wire = true;
      a.outcome->attempts = a.number;
    }
    wire_start = clocks_.monotonic->now();
    response = wire_.abortable_post(a.envelope, a.args.timeout, info.id, op);
    io.unlock();
  } catch (const TallyEncodingError& error) {
    // The rethrow below ends the whole request: an answer that cannot be decoded is not retried
    // and does not count against the governor, breaker or circuit.
    if (io.owns_lock()) io.unlock();
    const long long ms = elapsed_ms(a.started, clocks_.wall->now());
    const std::string message = error.what();
    markers_.write_phase(info, "ENCODING_ERROR", {{"err", utf8_prefix(message, 200)}, {"ms", ms}});
    markers_.write_marker(info, "ENCODING_ERROR", {{"err", utf8_prefix(message, 200)}, {"ms", ms}});
    logger().error("TALLY_RESPONSE_ENCODING_ERROR op=%s req_id=%s ms=%s err=%s", op, info.id, ms,
                   utf8_prefix(message, 300));
    throw;
  } catch (const std::exception& error) {
    if (io.owns_lock()) io.unlock();
    record_wire_failure(a, error, dynamic_cast<const TallyWireTimeout*>(&error) != nullptr, wire_start);
    // Despite its name the flag covers every failure caught here, a reset connection as well as a
    // time-out.
    return a.args.retry_on_timeout ? AttemptEnd::kNextAttempt : AttemptEnd::kGiveUp;
  }

  const double wire_end = clocks_.monotonic->now();
  const long long ms = elapsed_ms(a.started, clocks_.wall->now());
  // ms runs from before the first attempt and so includes queueing and back-off, while wire_ms
  // covers this exchange alone. With 5000 and 1200 the log shows wait_ms=3800.
  const long long wire_ms = elapsed_ms(*wire_start, wire_end);
  const bool status_ok = response.status_code == 200;
  const bool has_body = !trim_text(response.text).empty();
  const long long chars = status_ok ? static_cast<long long>(utf8_char_count(response.text)) : 0;
  settle_.note_request_measure(op, static_cast<double>(ms), static_cast<double>(wire_ms), a.throttle_ms, chars,
                                status_ok && has_body);

  if (status_ok) {
    markers_.write_phase(info, "OK", {{"ms", ms}});
    markers_.write_marker(info, "OK", {{"ms", ms}});
    logger().info("TALLY_IO_DONE op=%s req_id=%s ms=%s ok=True wire_ms=%s wait_ms=%s resp_chars=%s", op, info.id, ms,
                  wire_ms, std::max(0LL, ms - wire_ms), chars);
    settle_.note_tally_pressure(op, static_cast<double>(ms), true, chars, static_cast<double>(wire_ms));
    markers_.dump_answer(info.id, op, response.text);
    try {
      runtime_.port_manager.mark_good();
    } catch (...) {
      // Only a freshness stamp; the answer stands.
    }
    governor_.record_success();
    // An empty 200 is enough for record_ok on ordinary traffic, but a probe must bring text before
    // it reports success. The circuit below is told of an empty body as a failure.
    if (in_probe()) {
      if (has_body) runtime_.global_breaker.record_probe_success();
    } else {
      runtime_.global_breaker.record_ok();
    }
    record_circuit_outcome(has_body, std::nullopt, std::nullopt, !has_body);
    answer = std::move(response.text);
    return AttemptEnd::kAnswer;
  }

  markers_.write_phase(info, "FAIL", {{"status", response.status_code}, {"ms", ms}});
  markers_.write_marker(info, "FAIL", {{"status", response.status_code}, {"ms", ms}});
  if (a.outcome) {
    a.outcome->code = std::string(tc::TALLY_HTTP_ERROR);
    a.outcome->http_status = response.status_code;
  }
  logger().error("TALLY_IO_FAIL op=%s req_id=%s ms=%s err=HTTP %s", op, info.id, ms, response.status_code);
  governor_.record_failure();
  record_circuit_outcome(false, std::nullopt, response.status_code);
  return AttemptEnd::kNextAttempt;
}

void TallyClient::record_wire_failure(Attempt& a, const std::exception& error, bool timed_out,
                                      std::optional<double> wire_start) {
  const TallyRequestInfo& info = a.info;
  const std::string& op = info.op;
  const std::string message = error.what();
  const long long ms = elapsed_ms(a.started, clocks_.wall->now());
  markers_.write_phase(info, "CRASH_OR_TIMEOUT", {{"err", utf8_prefix(message, 200)}, {"ms", ms}});
  markers_.write_marker(info, "CRASH_OR_TIMEOUT", {{"err", utf8_prefix(message, 200)}, {"ms", ms}});
  if (a.outcome) a.outcome->code = std::string(timed_out ? tc::TALLY_SOCKET_TIMEOUT : tc::TALLY_CONNECTION_RESET);
  logger().error("TALLY_IO_FAIL op=%s req_id=%s ms=%s err=%s", op, info.id, ms, message);
  settle_.note_tally_pressure(op, static_cast<double>(ms), false);
  // Without a wire start nothing was posted, so this request cannot still be running inside Tally
  // and is not noted as unsettled.
  if (wire_start) {
    settle_.note_request_unsettled(op, message);
    const long long wire_ms = elapsed_ms(*wire_start, clocks_.monotonic->now());
    settle_.note_request_measure(op, static_cast<double>(ms), static_cast<double>(wire_ms), 0, 0, false);
  }
  governor_.record_failure();
  const char* kind = timed_out ? "TallyWireTimeout"
                     : dynamic_cast<const TallyWireConnectionError*>(&error) != nullptr ? "TallyWireConnectionError"
                                                                                       : "TallyClientError";
  record_circuit_outcome(false, TallyFailure{kind, message});
  // Recorded before the loop goes on, so that run_attempts, which asks this breaker ahead of the
  // back-off, can stop the retry.
  if (GlobalTallyBreaker::is_crash(message)) {
    runtime_.global_breaker.record_crash(message);
    logger().critical("TALLY_GLOBAL_BREAKER_TRIP op=%s req_id=%s — crash signature (%s); halting ALL Tally I/O for cooldown",
                      op, info.id, utf8_prefix(message, 60));
  }
  if (op == "IMPORT") {
    std::lock_guard<std::mutex> lock(state_mu_);
    crash_context_.set_error(info.id, message);
  }
  if (!a.args.retry_on_timeout) {
    logger().warning("TALLY_IO_NO_RETRY op=%s req_id=%s — heavy read failed; not retrying to avoid re-crashing Tally",
                     op, info.id);
  }
}

}  // namespace tally_agent
