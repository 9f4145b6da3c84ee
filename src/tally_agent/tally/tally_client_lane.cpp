/*
 * Sends an XML envelope to Tally through a series of gates, each of which can refuse it before
 * anything is sent. request checks the envelope, trims the time budget for probes and maintenance,
 * asks the client circuit, lets earlier writes settle and takes the execution lane;
 * request_unlocked then diverts unchecked writes to guarded_write and asks the global breaker and
 * the governor before run_attempts. A refusal returns nullopt and leaves its code in the optional
 * RequestOutcome, which request_result turns into a typed result. state_mu_ guards the request
 * counter and the crash context.
 */
#include <algorithm>
#include <cmath>
#include <exception>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/tally/governance/sync_telemetry.hpp"
#include "tally_agent/tally/governance/tally_circuit.hpp"
#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent {

namespace {

namespace tc = transport;

log::Logger& logger() { return log::get_logger("TallyClient"); }

// The default wait for the lane: the request's own timeout plus 15, but at least 45. A timeout of
// 20 gives 45, one of 60 gives 75.
int gate_wait_for(int timeout) { return std::max(timeout + 15, 45); }

}  // namespace

// The two fields are tested separately, so a value recorded earlier stays even when the other is
// still unset. record, below, overwrites both.
void RequestOutcome::record_if_absent(std::string_view c, bool wire) {
  if (!code) code = std::string(c);
  if (!reached_wire) reached_wire = wire;
}

void RequestOutcome::record(std::string_view c, bool wire) {
  code = std::string(c);
  reached_wire = wire;
}

// Members are initialised in the order the class declares them, not the order written here, so
// clocks_ must stay declared ahead of governor_, markers_ and settle_, which read it. A null
// option falls back to the runtime's or the environment's value.
TallyClient::TallyClient(std::string host, int port, Database* store, TallyRuntime& runtime,
                         TallyClientOptions options)
    : host_(std::move(host)),
      port_(port),
      store_(store),
      runtime_(runtime),
      clocks_(options.clocks ? *options.clocks : runtime.clocks()),
      governor_(runtime.data_dir(), clocks_.wall, clocks_.sleeper,
                options.governor ? *options.governor : GovernorSettings::from_env()),
      markers_(runtime.data_dir(), clocks_.wall, options.dump_xml ? *options.dump_xml : debug_dump_xml()),
      settle_(&runtime.pressure, runtime.scheduler_enabled ? &runtime.scheduler : nullptr,
              options.telemetry ? options.telemetry : &default_sync_telemetry(), clocks_.monotonic,
              clocks_.sleeper),
      wire_([this] { return url(); },
            []() -> std::optional<std::string> {
              // The wire gets a write token only while a checked write is running; for other
              // requests the callback yields nothing.
              if (in_checked_write()) return process_write_token();
              return std::nullopt;
            },
            options.wire, options.wire_clock) {}

// The port manager's current port wins; the constructor's port serves only when the manager
// throws.
int TallyClient::port() const {
  try {
    return runtime_.port_manager.get_port();
  } catch (...) {
    return port_;
  }
}

std::string TallyClient::url() const {
  try {
    return runtime_.port_manager.get_url();
  } catch (...) {
    return "http://" + host_ + ":" + std::to_string(port_);
  }
}

bool TallyClient::is_running() const {
  try {
    return tally_port_open(host_, port(), 15.0);
  } catch (...) {
    return false;
  }
}

std::optional<int> TallyClient::auto_detect_port(PortScanOptions options) {
  return auto_detect_tally_port(runtime_.port_manager, runtime_.global_breaker, host_,
                                std::move(options));
}

bool TallyClient::global_breaker_recovery_needed() const {
  try {
    return runtime_.global_breaker.needs_recovery();
  } catch (...) {
    return false;
  }
}

std::string TallyClient::next_req_id() {
  long long seq = 0;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    seq = ++sequence_;
  }
  const auto secs = static_cast<long long>(std::floor(clocks_.wall->now()));
  return "REQ-" + std::to_string(seq) + "-" + std::to_string(secs);
}

// Names the operation by the first non-blank <ID> in the envelope, trimmed. IMPORT is the fallback
// for an import request without such an ID, and UNKNOWN for the rest.
std::string TallyClient::detect_op_name(std::string_view envelope) {
  constexpr std::string_view open = "<ID>";
  constexpr std::string_view close = "</ID>";
  std::size_t from = 0;
  while ((from = envelope.find(open, from)) != std::string_view::npos) {
    // The shortest match on one line: the first closing tag after the opening one, looked for
    // only up to the line's end. When it is not there, no later opening tag on that line has
    // one either, so the search goes on from the next line and no byte is read twice.
    const std::size_t body = from + open.size();
    // find gives npos, larger than any size, when no newline follows; min then makes the end of
    // the envelope the end of the line.
    const std::size_t eol = std::min(envelope.find('\n', body), envelope.size());
    // The substring starts at 0 so that end remains an offset into the whole envelope.
    const std::size_t end = envelope.substr(0, eol).find(close, body);
    if (end == std::string_view::npos) {
      from = eol;
      continue;
    }
    std::string name = trim_text(envelope.substr(body, end - body));
    if (!name.empty()) return name;
    from = end;
  }
  if (envelope.find("<TALLYREQUEST>Import") != std::string_view::npos) return "IMPORT";
  return "UNKNOWN";
}

void TallyClient::record_circuit_outcome(bool ok, std::optional<TallyFailure> failure,
                                          std::optional<int> http_status, std::optional<bool> empty) {
  try {
    // Probes are left out of the count, just as request lets them past the circuit, so their
    // results neither open nor close it.
    if (!TallyRuntime::client_circuit_enabled() || in_probe()) return;
    if (ok) {
      runtime_.circuit.record_success();
    } else {
      runtime_.circuit.record_failure(classify_tally_failure(failure, http_status, empty.value_or(false)));
    }
  } catch (...) {
    // The circuit only advises; its own faults never fail a request.
  }
}

std::optional<std::string> TallyClient::request(std::string_view envelope, const RequestArgs& given,
                                                 RequestOutcome* outcome) {
  if (envelope.empty()) {
    if (outcome) outcome->record_if_absent(tc::TALLY_EMPTY_REQUEST, false);
    return std::nullopt;
  }
  if (const auto bad = first_char_xml_cannot_carry(envelope)) {
    // A value no escaping can make well-formed (a control character in a name, say): Tally
    // would get a broken request, and a write among them might be half read.
    logger().warning("TALLY_REQUEST_NOT_XML op=%s char=%s — the request holds a character XML cannot carry; not sent",
                     given.op_name ? *given.op_name : detect_op_name(envelope), code_point_label(*bad));
    if (outcome) outcome->record_if_absent(tc::TALLY_REQUEST_NOT_XML, false);
    return std::nullopt;
  }
  // The caller's arguments are const, so the limits below are applied to a copy that the rest of
  // the call uses.
  RequestArgs args = given;
  if (in_probe()) {
    // A timeout of 0 means none was given and takes the cap; a plain min would keep the 0. A
    // smaller positive value stays, a larger one is cut to the cap. The maintenance branch follows
    // the same rule.
    args.timeout = std::min(args.timeout == 0 ? PROBE_TIMEOUT_S : args.timeout, PROBE_TIMEOUT_S);
    args.retries = 0;
    args.retry_on_timeout = false;
    args.lane_timeout = std::min(args.lane_timeout.value_or(PROBE_LANE_TIMEOUT_S), PROBE_LANE_TIMEOUT_S);
  } else if (in_maintenance()) {
    args.timeout = std::min(args.timeout == 0 ? MAINT_TIMEOUT_S : args.timeout, MAINT_TIMEOUT_S);
    args.retries = 0;
    args.retry_on_timeout = false;
    args.lane_timeout = std::min(args.lane_timeout.value_or(MAINT_LANE_TIMEOUT_S), MAINT_LANE_TIMEOUT_S);
  }

  // Asked before the settle wait and the lane, so a blocked request returns at once without
  // queueing.
  if (TallyRuntime::client_circuit_enabled() && !in_probe() && !runtime_.circuit.allow_request(false)) {
    logger().info("TALLY_CIRCUIT_BLOCK op=%s state=%s — skipping (no transport)", args.op_name.value_or("?"),
                  runtime_.circuit.state());
    if (outcome) outcome->record_if_absent(tc::TALLY_CIRCUIT_OPEN, false);
    return std::nullopt;
  }

  const bool lane_on = TallyRuntime::execution_lane_enabled();
  const bool lane_held = lane_on && runtime_.execution_lane.held_by_current_thread();
  const std::string settle_op = args.op_name ? *args.op_name : detect_op_name(envelope);
  // The wait comes before the lane is acquired, so other requests can use the lane meanwhile. A
  // thread that already holds the lane skips it, since waiting there would hold everyone else up.
  if (!lane_held && TallyWriteSettle::is_write_request(settle_op, args.io_priority, envelope)) {
    settle_.wait_for_write_settle(args.op_name ? *args.op_name : "WRITE");
  }

  if (!lane_on) return request_unlocked(envelope, args, outcome);

  std::string lane_op = args.op_name ? *args.op_name : detect_op_name(envelope);
  if (lane_op.empty()) lane_op = "TALLY_REQUEST";
  const double lane_wait = args.lane_timeout ? *args.lane_timeout : static_cast<double>(gate_wait_for(args.timeout));
  // The first of these that is present decides: an explicit lane_priority, the caller's op_name,
  // the I/O priority. A name merely detected in the envelope labels the lane request but does not
  // affect its priority.
  int lane_priority = lane_priority_for_io(args.io_priority);
  if (args.lane_priority) {
    lane_priority = *args.lane_priority;
  } else if (args.op_name) {
    lane_priority = lane_priority_for(*args.op_name);
  }
  // grant must stay in scope until request_unlocked returns, because the lane has to cover the
  // whole exchange.
  auto grant = runtime_.execution_lane.acquire(LaneRequest{lane_op, lane_wait, std::nullopt, lane_priority});
  if (!grant) {
    logger().warning("TALLY_LANE_TIMEOUT op=%s lane_timeout=%.1fs — connector busy; did not reach Tally", lane_op,
                     lane_wait);
    if (outcome) outcome->record_if_absent(tc::TALLY_LANE_TIMEOUT, false);
    return std::nullopt;
  }
  if (outcome) outcome->lane_acquired = true;
  return request_unlocked(envelope, args, outcome);
}

// The part that runs once the lane question is settled. It uses record rather than
// record_if_absent, so its refusals replace whatever the outcome held before.
std::optional<std::string> TallyClient::request_unlocked(std::string_view envelope, const RequestArgs& args,
                                                          RequestOutcome* outcome) {
  if (envelope.empty()) {
    if (outcome) outcome->record(tc::TALLY_EMPTY_REQUEST, false);
    return std::nullopt;
  }
  // guarded_write takes writes that are not yet inside a checked write. The in_checked_write test
  // lets a write already being checked go on below instead of being diverted again.
  if (!in_checked_write() && is_write(envelope)) {
    return guarded_write(envelope, args.timeout, args.req_id, args.io_priority, outcome);
  }

  const std::string req_id = args.req_id ? *args.req_id : next_req_id();
  const std::string op = args.op_name ? *args.op_name : detect_op_name(envelope);
  TallyRequestInfo info{op, req_id, utf8_char_count(envelope), "", static_cast<double>(args.timeout)};

  if (op == "IMPORT") {
    // next_req_id takes this same mutex, so the id has to be ready before the lock; calling it
    // inside this block would deadlock.
    std::lock_guard<std::mutex> lock(state_mu_);
    crash_context_.set_import(req_id, std::string(envelope), clocks_.wall->now());
  }

  auto& breaker = runtime_.global_breaker;
  if (!(in_probe() ? breaker.allow_probe() : breaker.allow())) {
    markers_.write_marker(info, "GLOBAL_BREAKER_OPEN");
    logger().warning("TALLY_GLOBAL_BREAKER_OPEN op=%s req_id=%s — Tally halted (crash cooldown); skipping", op, req_id);
    if (outcome) outcome->record(tc::TALLY_GLOBAL_BREAKER_OPEN, false);
    return std::nullopt;
  }

  // A governor refusal is recorded under the same code as a client circuit refusal in request. The
  // log line and the CIRCUIT_OPEN marker tell the two apart.
  const auto admission = governor_.allow(!args.retry_on_timeout);
  if (!admission.allowed) {
    markers_.write_marker(info, "CIRCUIT_OPEN", {{"reason", admission.reason}});
    logger().warning("TALLY_CIRCUIT_OPEN op=%s req_id=%s — heavy call blocked (breaker %s); letting Tally recover", op,
                     req_id, admission.reason);
    if (outcome) outcome->record(tc::TALLY_CIRCUIT_OPEN, false);
    return std::nullopt;
  }

  // Stays empty when the scheduler is off; otherwise the caller's priority goes before the one
  // derived from the operation name.
  std::optional<int> priority;
  if (runtime_.scheduler_enabled) {
    priority = args.io_priority ? *args.io_priority : priority_value(priority_for_operation(op));
  }
  Attempt attempt{envelope, args, info, priority, outcome, clocks_.wall->now()};
  return run_attempts(attempt);
}

// Gives request a local outcome to fill and maps it to success or failure. A success reports at
// least one attempt, even if the count was never set.
TallyTransportResult TallyClient::request_result(std::string_view envelope, const RequestArgs& args) {
  RequestOutcome outcome;
  const auto answer = request(envelope, args, &outcome);
  const std::string req_id = args.req_id.value_or("");
  const std::string op = args.op_name.value_or("TALLY_REQUEST");
  if (answer) {
    return TallyTransportResult::success(
        *answer, tc::SuccessArgs{req_id, op, outcome.attempts && *outcome.attempts > 0 ? *outcome.attempts : 1, 0, 200});
  }
  tc::FailureArgs failure;
  failure.request_id = req_id;
  failure.operation = op;
  failure.lane_acquired = outcome.lane_acquired.value_or(false);
  // With nothing recorded the request is reported as having reached the wire, so an unknown case
  // is not taken as proof that Tally received nothing.
  failure.reached_wire = outcome.reached_wire.value_or(true);
  failure.attempts = outcome.attempts.value_or(0);
  failure.http_status = outcome.http_status;
  return TallyTransportResult::failure(outcome.code.value_or(std::string(tc::TALLY_HTTP_ERROR)), failure);
}

}  // namespace tally_agent
