// Outcome of one Tally exchange: tells a refusal that provably stopped before the wire (safe
// to re-issue) from a failure at or after the wire (never re-sent blindly). Immutable value
// built by the Tally client's structured request entry; copies are thread-safe to read.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tally_agent::transport {

// Transport codes; each code is its own name.
inline constexpr std::string_view TALLY_CIRCUIT_OPEN = "TALLY_CIRCUIT_OPEN";
inline constexpr std::string_view TALLY_GLOBAL_BREAKER_OPEN = "TALLY_GLOBAL_BREAKER_OPEN";
inline constexpr std::string_view TALLY_LANE_TIMEOUT = "TALLY_LANE_TIMEOUT";
inline constexpr std::string_view TALLY_SCHEDULER_TIMEOUT = "TALLY_SCHEDULER_TIMEOUT";
inline constexpr std::string_view TALLY_GATE_TIMEOUT = "TALLY_GATE_TIMEOUT";
inline constexpr std::string_view TALLY_RATE_LIMITED = "TALLY_RATE_LIMITED";
inline constexpr std::string_view TALLY_CONNECTION_REFUSED = "TALLY_CONNECTION_REFUSED";
inline constexpr std::string_view TALLY_CONNECTION_RESET = "TALLY_CONNECTION_RESET";
inline constexpr std::string_view TALLY_SOCKET_TIMEOUT = "TALLY_SOCKET_TIMEOUT";
inline constexpr std::string_view TALLY_HTTP_ERROR = "TALLY_HTTP_ERROR";
inline constexpr std::string_view TALLY_EMPTY_RESPONSE = "TALLY_EMPTY_RESPONSE";
inline constexpr std::string_view TALLY_INVALID_RESPONSE = "TALLY_INVALID_RESPONSE";
inline constexpr std::string_view TALLY_EMPTY_REQUEST = "TALLY_EMPTY_REQUEST";
// The request holds a character that XML cannot carry: it would be ill-formed at Tally.
inline constexpr std::string_view TALLY_REQUEST_NOT_XML = "TALLY_REQUEST_NOT_XML";

// The codes of refusals that happen before anything is sent.
const std::set<std::string, std::less<>>& PRE_WIRE_CODES();
bool is_pre_wire_code(std::string_view code);

struct SuccessArgs {
  std::string request_id{};
  std::string operation{};
  int attempts = 1;
  long long duration_ms = 0;
  std::optional<int> http_status = 200;
};

struct FailureArgs {
  std::string request_id{};
  std::string operation{};
  std::optional<std::string> message{};
  bool lane_acquired = false;
  bool reached_wire = false;
  bool response_received = false;
  int attempts = 0;
  long long duration_ms = 0;
  std::optional<int> http_status{};
};

class TallyTransportResult {
 public:
  static TallyTransportResult success(std::string response_xml, SuccessArgs args = {});
  static TallyTransportResult failure(std::string error_code, FailureArgs args = {});

  bool ok() const { return ok_; }
  const std::optional<std::string>& response_xml() const { return response_xml_; }
  const std::optional<std::string>& error_code() const { return error_code_; }
  const std::optional<std::string>& error_message() const { return error_message_; }
  bool lane_acquired() const { return lane_acquired_; }
  bool reached_wire() const { return reached_wire_; }
  bool response_received() const { return response_received_; }
  const std::string& request_id() const { return request_id_; }
  const std::string& operation() const { return operation_; }
  int attempts() const { return attempts_; }
  long long duration_ms() const { return duration_ms_; }
  const std::optional<int>& http_status() const { return http_status_; }

  // True only for a failure with a pre-wire code that never reached the wire.
  bool retry_safe() const;

 private:
  TallyTransportResult() = default;

  bool ok_ = false;
  std::optional<std::string> response_xml_;
  std::optional<std::string> error_code_;
  std::optional<std::string> error_message_;
  bool lane_acquired_ = false;
  bool reached_wire_ = false;
  bool response_received_ = false;
  std::string request_id_;
  std::string operation_;
  int attempts_ = 0;
  long long duration_ms_ = 0;
  std::optional<int> http_status_;
};

}  // namespace tally_agent::transport

namespace tally_agent {
using transport::TallyTransportResult;
}  // namespace tally_agent
