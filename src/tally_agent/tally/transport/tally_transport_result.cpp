/*
 * Builds the immutable record of one Tally exchange and decides whether a failed one may be sent
 * again. Both factories start from an empty object and fill its private fields, so a success
 * carries a response and no error code, and a failure the reverse. The retry decision combines the
 * set of pre-wire codes with the recorded wire flag.
 */
#include "tally_agent/tally/transport/tally_transport_result.hpp"

#include <utility>

namespace tally_agent::transport {

const std::set<std::string, std::less<>>& PRE_WIRE_CODES() {
  // The transparent comparator lets count take a string_view without building a string.
  static const std::set<std::string, std::less<>> codes = {
      std::string(TALLY_CIRCUIT_OPEN),       std::string(TALLY_GLOBAL_BREAKER_OPEN),
      std::string(TALLY_LANE_TIMEOUT),       std::string(TALLY_SCHEDULER_TIMEOUT),
      std::string(TALLY_GATE_TIMEOUT),       std::string(TALLY_RATE_LIMITED),
      std::string(TALLY_CONNECTION_REFUSED), std::string(TALLY_EMPTY_REQUEST),
      std::string(TALLY_REQUEST_NOT_XML),
  };
  return codes;
}

bool is_pre_wire_code(std::string_view code) { return PRE_WIRE_CODES().count(code) != 0; }

TallyTransportResult TallyTransportResult::success(std::string response_xml, SuccessArgs args) {
  TallyTransportResult r;
  r.ok_ = true;
  r.response_xml_ = std::move(response_xml);
  r.lane_acquired_ = true;
  r.reached_wire_ = true;
  r.response_received_ = true;
  r.request_id_ = std::move(args.request_id);
  r.operation_ = std::move(args.operation);
  r.attempts_ = args.attempts;
  r.duration_ms_ = args.duration_ms;
  r.http_status_ = args.http_status;
  return r;
}

TallyTransportResult TallyTransportResult::failure(std::string error_code, FailureArgs args) {
  TallyTransportResult r;
  r.ok_ = false;
  r.error_code_ = std::move(error_code);
  r.error_message_ = std::move(args.message);
  r.lane_acquired_ = args.lane_acquired;
  r.reached_wire_ = args.reached_wire;
  r.response_received_ = args.response_received;
  r.request_id_ = std::move(args.request_id);
  r.operation_ = std::move(args.operation);
  r.attempts_ = args.attempts;
  r.duration_ms_ = args.duration_ms;
  r.http_status_ = args.http_status;
  return r;
}

bool TallyTransportResult::retry_safe() const {
  // Both signs must agree: TALLY_CONNECTION_REFUSED with reached_wire true is not retried, nor is
  // TALLY_SOCKET_TIMEOUT with it false.
  return !ok_ && error_code_.has_value() && is_pre_wire_code(*error_code_) && !reached_wire_;
}

}  // namespace tally_agent::transport
