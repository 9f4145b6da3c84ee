/*
 * Decides whether a Tally call may go out, judging by the results reported for earlier calls. A
 * caller asks allow_request, makes the call, then reports through record_success or
 * record_failure. For a probe that report is required, because it frees the single probe slot.
 * Counted failures open the circuit, probe successes in HALF_OPEN close it again, and each opening
 * lengthens the next retry delay until a reset or full recovery. Breaker state is guarded by one
 * mutex, while the probe and maintenance flags are separate per-thread values that the breaker
 * itself does not read.
 */
#include "tally_agent/tally/governance/tally_circuit.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/numbers.hpp"

namespace tally_agent {
namespace {

thread_local bool t_in_probe = false;
thread_local bool t_in_maintenance = false;

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, so bytes above 127 must pass through unsigned
  // char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// A tuning value's whole part, held to a sane range; `fallback` when it has none.
int whole_setting(double value, int fallback) {
  // The clamp happens in 64 bits before the cast, so a whole part of 5,000,000,000 becomes
  // 1,000,000,000 instead of a wrapped int.
  const auto whole = whole_part(value);
  return whole ? static_cast<int>(std::clamp<std::int64_t>(*whole, -1'000'000'000, 1'000'000'000)) : fallback;
}

}  // namespace

const std::set<std::string, std::less<>>& CIRCUIT_FAILURE_CODES() {
  // Built once, on the first call. The transparent comparator lets counts_toward_circuit look up a
  // string_view without building a string.
  static const std::set<std::string, std::less<>> codes = {
      "TALLY_PROBE_FAILED",        "TALLY_EMPTY_RESPONSE",       "TALLY_SOCKET_TIMEOUT",
      "TALLY_NO_ACTIVE_COMPANY",   "TALLY_CONNECTION_REFUSED",   "TALLY_PROCESS_UNAVAILABLE",
      "TALLY_INVALID_XML_RESPONSE", "TALLY_REPEATED_INTERNAL_ERROR",
  };
  return codes;
}

bool counts_toward_circuit(std::optional<std::string_view> code) {
  return code.has_value() && CIRCUIT_FAILURE_CODES().count(*code) != 0;
}

std::string classify_tally_failure(const std::optional<TallyFailure>& failure, std::optional<int> http_status,
                                   bool empty) {
  // The order of the checks decides the code. An empty answer wins over everything, and a status
  // other than 200 wins over the failure text, so a 500 with a "timed out" message is still
  // TALLY_PROCESS_UNAVAILABLE. A 200 falls through to the failure.
  if (empty) return "TALLY_EMPTY_RESPONSE";
  if (http_status && *http_status != 200) return "TALLY_PROCESS_UNAVAILABLE";
  if (failure) {
    const std::string kind = lower(failure->kind);
    const std::string message = lower(failure->message);
    if (contains(kind, "timeout") || contains(message, "timed out")) return "TALLY_SOCKET_TIMEOUT";
    if (contains(message, "refus")) return "TALLY_CONNECTION_REFUSED";
    if (contains(kind, "connection") || contains(message, "connection")) return "TALLY_CONNECTION_REFUSED";
  }
  return "TALLY_PROCESS_UNAVAILABLE";
}

bool tally_adaptive_circuit_enabled(std::optional<bool> config_field) {
  return env::enabled("TALLY_ADAPTIVE_CIRCUIT_ENABLED", config_field);
}

// The base class is initialized before the members, so the message is built from state before it
// is moved away.
TallyCircuitOpen::TallyCircuitOpen(std::string state, std::optional<double> retry_at)
    : std::runtime_error("Tally circuit is " + state), state_(std::move(state)), retry_at_(retry_at) {}

TallyCircuitBreaker::TallyCircuitBreaker(CircuitParams params, std::shared_ptr<MonotonicClock> now_fn)
    : params_(params), clock_(std::move(now_fn)) {
  // Zero and negative counts are raised to 1, and probe intervals under one second to one second,
  // so opening needs at least one counted failure and probes stay spaced out.
  params_.failure_threshold = std::max(1, params_.failure_threshold);
  params_.recovery_successes = std::max(1, params_.recovery_successes);
  params_.probe_interval_seconds = std::max(1.0, params_.probe_interval_seconds);
}

CircuitParams TallyCircuitBreaker::params_from_env() {
  // The untouched defaults in d serve as the fallback for each variable. The minimums are applied
  // later, by the constructor.
  CircuitParams d;
  CircuitParams p;
  p.failure_threshold =
      whole_setting(env::number("TALLY_CIRCUIT_FAILURE_THRESHOLD", d.failure_threshold), d.failure_threshold);
  p.base_open_seconds = env::number("TALLY_CIRCUIT_BASE_OPEN_S", d.base_open_seconds);
  p.max_open_seconds = env::number("TALLY_CIRCUIT_MAX_OPEN_S", d.max_open_seconds);
  p.recovery_successes =
      whole_setting(env::number("TALLY_CIRCUIT_RECOVERY_SUCCESSES", d.recovery_successes), d.recovery_successes);
  p.probe_interval_seconds = env::number("TALLY_CIRCUIT_PROBE_INTERVAL_S", d.probe_interval_seconds);
  return p;
}

// Needs mu_ held and open_count_ already raised for the current opening. With the defaults,
// openings 1, 2 and 5 wait 30, 60 and 480 seconds; the sixth would be 960 and is cut to 900. The
// limit on doublings keeps the exponent bounded however often the circuit opens.
double TallyCircuitBreaker::open_delay_unlocked() const {
  const int doublings = std::clamp(open_count_ - 1, 0, 60);
  return std::min(params_.max_open_seconds, std::ldexp(params_.base_open_seconds, doublings));
}

// Caller holds mu_. The count must rise before the delay is computed from it. Probes become
// possible after the probe interval, by default 5 seconds, well before the 30-second retry time.
void TallyCircuitBreaker::open_unlocked(double now) {
  state_ = State::kOpen;
  manual_open_ = false;
  ++open_count_;
  opened_at_ = now;
  retry_at_ = now + open_delay_unlocked();
  next_probe_at_ = now + params_.probe_interval_seconds;
}

// A true answer to a probe also reserves the probe slot. Until the result is recorded, with
// was_probe set for a failure, further probes are refused. A CLOSED circuit refuses probes and
// lets ordinary calls through.
bool TallyCircuitBreaker::allow_request(bool is_probe) {
  const double now = clock_->now();
  std::lock_guard<std::mutex> lock(mu_);
  switch (state_) {
    case State::kClosed:
      return !is_probe;
    case State::kOpen:
      if (manual_open_) return false;
      if (!is_probe) {
        // An ordinary call that arrives after the retry time moves the circuit to HALF_OPEN but is
        // itself refused, since recovery is tested by probes alone.
        if (retry_at_ && now >= *retry_at_) {
          state_ = State::kHalfOpen;
          probe_in_flight_ = false;
        }
        return false;
      }
      // Opened at 100 with a 5-second interval, a probe at 103 is refused and one at 105 goes out,
      // setting the next slot to 110.
      if (probe_in_flight_ || (next_probe_at_ && now < *next_probe_at_)) return false;
      state_ = State::kHalfOpen;
      probe_in_flight_ = true;
      next_probe_at_ = now + params_.probe_interval_seconds;
      return true;
    case State::kHalfOpen:
      if (!is_probe) return false;
      if (probe_in_flight_ || (next_probe_at_ && now < *next_probe_at_)) return false;
      probe_in_flight_ = true;
      next_probe_at_ = now + params_.probe_interval_seconds;
      return true;
  }
  return false;
}

// The argument is ignored: in HALF_OPEN any success frees the slot and counts toward recovery.
// With the default of 2, the first success leaves the circuit HALF_OPEN and the second closes it,
// clearing open_count_ so that the next opening starts again from the base delay.
void TallyCircuitBreaker::record_success(bool /*was_probe*/) {
  const double now = clock_->now();
  std::lock_guard<std::mutex> lock(mu_);
  last_success_at_ = now;
  consecutive_failures_ = 0;
  if (state_ == State::kHalfOpen) {
    probe_in_flight_ = false;
    ++consecutive_successes_;
    if (consecutive_successes_ >= params_.recovery_successes) {
      state_ = State::kClosed;
      consecutive_successes_ = 0;
      open_count_ = 0;
      opened_at_.reset();
      retry_at_.reset();
      next_probe_at_.reset();
    }
    return;
  }
  ++consecutive_successes_;
}

void TallyCircuitBreaker::record_failure(std::string_view failure_code, std::optional<bool> counts_toward_open,
                                         bool was_probe) {
  const double now = clock_->now();
  std::lock_guard<std::mutex> lock(mu_);
  last_failure_code_ = std::string(failure_code);
  last_failure_at_ = now;
  // Must come before the early return below, or a probe that failed with an uncounted code would
  // keep the slot and block later probes.
  if (was_probe) probe_in_flight_ = false;
  // An explicit counts_toward_open overrides the code set. Uncounted failures are remembered as
  // the last failure but leave the counters and the state alone.
  const bool counts = counts_toward_open ? *counts_toward_open : counts_toward_circuit(failure_code);
  if (!counts) return;
  ++consecutive_failures_;
  consecutive_successes_ = 0;
  // In HALF_OPEN one counted failure reopens the circuit at once, whatever the threshold.
  if (state_ == State::kHalfOpen || consecutive_failures_ >= params_.failure_threshold) open_unlocked(now);
}

// Reachability is weaker evidence than a success: it makes the next probe due immediately but
// neither closes the circuit nor touches the counters. A probe already in flight keeps its
// schedule.
void TallyCircuitBreaker::note_transport_reachable() {
  const double now = clock_->now();
  std::lock_guard<std::mutex> lock(mu_);
  if (manual_open_ || state_ == State::kClosed) return;
  if (!probe_in_flight_) next_probe_at_ = now;
}

// The manual flag makes allow_request refuse probes as well as ordinary calls, before it looks at
// retry_at_.
void TallyCircuitBreaker::force_open(std::string_view failure_code) {
  const double now = clock_->now();
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::kOpen;
  manual_open_ = true;
  ++open_count_;
  opened_at_ = now;
  last_failure_code_ = std::string(failure_code);
  retry_at_ = now + open_delay_unlocked();
  next_probe_at_.reset();
}

// Restarts the counters and the delay doubling and frees the probe slot. The last failure and
// success details are kept for the snapshot.
void TallyCircuitBreaker::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::kClosed;
  consecutive_failures_ = 0;
  consecutive_successes_ = 0;
  open_count_ = 0;
  opened_at_.reset();
  retry_at_.reset();
  probe_in_flight_ = false;
  next_probe_at_.reset();
  manual_open_ = false;
}

std::string TallyCircuitBreaker::state_name(State state) {
  switch (state) {
    case State::kClosed: return std::string(circuit_state::CLOSED);
    case State::kOpen: return std::string(circuit_state::OPEN);
    case State::kHalfOpen: return std::string(circuit_state::HALF_OPEN);
  }
  return std::string(circuit_state::CLOSED);
}

std::string TallyCircuitBreaker::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_name(state_);
}

CircuitSnapshot TallyCircuitBreaker::snapshot() const {
  const double now = clock_->now();
  CircuitSnapshot s;
  // State and counters under one lock: the heartbeat must never show a CLOSED circuit with the
  // open count of an open one.
  std::lock_guard<std::mutex> lock(mu_);
  s.state = state_name(state_);
  s.consecutive_failures = consecutive_failures_;
  s.consecutive_successes = consecutive_successes_;
  s.open_count = open_count_;
  s.opened_at = opened_at_;
  s.retry_at = retry_at_;
  // Left absent when no retry is scheduled, and 0 once the time has passed: a retry at 130 reads
  // 18 at 112 and 0 at 140.
  if (retry_at_) s.retry_in_seconds = std::max(0.0, *retry_at_ - now);
  s.last_failure_code = last_failure_code_;
  s.last_failure_at = last_failure_at_;
  s.last_success_at = last_success_at_;
  s.probe_in_flight = probe_in_flight_;
  s.next_probe_at = next_probe_at_;
  s.manual_open = manual_open_;
  return s;
}

// The destructor writes the flag of the thread it runs on, so a scope must end on the thread that
// began it, and nested scopes in reverse order.
ProbeContext::ProbeContext() : previous_(t_in_probe) { t_in_probe = true; }
ProbeContext::~ProbeContext() { t_in_probe = previous_; }
bool in_probe() { return t_in_probe; }

MaintenanceContext::MaintenanceContext() : previous_(t_in_maintenance) { t_in_maintenance = true; }
MaintenanceContext::~MaintenanceContext() { t_in_maintenance = previous_; }
bool in_maintenance() { return t_in_maintenance; }

}  // namespace tally_agent
