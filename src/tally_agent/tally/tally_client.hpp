// The one road to Tally: every exchange of the connector passes `request`, which applies the
// circuit, settle wait, lane, write guard, breakers, governor, scheduler lease and spacing in a
// fixed order. One client per connector run (it borrows the process's TallyRuntime); every call
// is thread-safe, and the per-thread command scope and probe/maintenance contexts are honoured.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/governance/tally_governor.hpp"
#include "tally_agent/tally/governance/tally_markers.hpp"
#include "tally_agent/tally/governance/tally_operation_class.hpp"
#include "tally_agent/tally/governance/tally_runtime.hpp"
#include "tally_agent/tally/tally_wire.hpp"
#include "tally_agent/tally/governance/tally_write_settle.hpp"
#include "tally_agent/tally/transport/tally_transport_result.hpp"

namespace tally_agent {

class Database;
class SyncTelemetry;

// What one request did, filled by the lane for the caller (every field absent until set).
struct RequestOutcome {
  std::optional<std::string> code;  // a transport code, or COMPANY_GUARD_FAILED
  std::optional<bool> reached_wire;
  std::optional<int> attempts;      // the attempt that went to the wire
  std::optional<int> http_status;   // set for an answer other than 200
  std::optional<bool> lane_acquired;

  // Refusals at the lane boundary keep what a deeper refusal already wrote.
  void record_if_absent(std::string_view c, bool wire);
  void record(std::string_view c, bool wire);
};

// The arguments of one request. Priorities are TallyIoPriority numbers.
struct RequestArgs {
  int timeout = 20;  // wire time-out, seconds
  int retries = 2;
  std::optional<std::string> req_id{};
  bool retry_on_timeout = true;  // false marks the request heavy
  std::optional<int> io_priority{};
  std::optional<std::string> op_name{};
  std::optional<double> lane_timeout{};  // seconds
  std::optional<int> lane_priority{};
};

struct TallyClientOptions {
  std::optional<Clocks> clocks{};           // default: the runtime's
  SyncTelemetry* telemetry = nullptr;        // default: the process telemetry
  std::optional<GovernorSettings> governor{};  // default: from the environment
  TallyWireOptions wire{};
  std::shared_ptr<MonotonicClock> wire_clock = system_monotonic_clock();
  std::optional<bool> dump_xml{};            // default: debug_dump_xml()
};

class TallyClient {
 public:
  static constexpr int P_POST = priority_value(TallyIoPriority::POST_VOUCHER);
  static constexpr int P_MASTER = priority_value(TallyIoPriority::MASTER_MUTATION);
  static constexpr int P_USER = priority_value(TallyIoPriority::USER_FETCH);
  static constexpr int P_MASTER_SYNC = priority_value(TallyIoPriority::MASTER_SYNC);
  static constexpr int P_SYNC = priority_value(TallyIoPriority::VOUCHER_BACKFILL);
  static constexpr int PROBE_TIMEOUT_S = 8;
  static constexpr double PROBE_LANE_TIMEOUT_S = 10.0;
  static constexpr int MAINT_TIMEOUT_S = 15;
  static constexpr double MAINT_LANE_TIMEOUT_S = 15.0;

  // `store` is kept for the operations built on this client; the lane never touches it.
  explicit TallyClient(std::string host = "localhost", int port = DEFAULT_TALLY_PORT, Database* store = nullptr,
                       TallyRuntime& runtime = TallyRuntime::process(), TallyClientOptions options = {});
  TallyClient(const TallyClient&) = delete;
  TallyClient& operator=(const TallyClient&) = delete;

  // Tally's answer text (possibly empty) or nothing (skipped, refused or failed; `outcome`
  // says which). Throws TallyEncodingError for an answer that cannot be decoded losslessly,
  // and TallyClientError when the scheduler cancels the wait; nothing else.
  std::optional<std::string> request(std::string_view envelope, const RequestArgs& args = {},
                                      RequestOutcome* outcome = nullptr);
  // The transport body, without the lane boundary (the lane arguments are ignored).
  std::optional<std::string> request_unlocked(std::string_view envelope, const RequestArgs& args = {},
                                               RequestOutcome* outcome = nullptr);
  // `request` as a structured record that tells a pre-wire refusal from a wire failure.
  TallyTransportResult request_result(std::string_view envelope, const RequestArgs& args = {});

  // Runs `fn` inside the execution lane (directly when the lane is off). Throws
  // TallyLaneTimeout when the lane is not granted in time; `request` calls inside `fn` on
  // this thread pass through the lane without waiting.
  template <typename Fn>
  auto execute_in_tally_lane(std::string_view operation, std::optional<double> timeout, Fn&& fn,
                             std::optional<int> priority = std::nullopt) {
    if (!TallyRuntime::execution_lane_enabled()) return fn();
    auto grant = runtime_.execution_lane.acquire(
        LaneRequest{std::string(operation), timeout, std::nullopt, priority ? *priority : lane_priority_for(operation)});
    if (!grant) throw grant.timeout_error();
    return fn();
  }

  // Feeds one transport outcome to the adaptive circuit (only when its environment switch is
  // on and the thread is not probing). Never throws.
  void record_circuit_outcome(bool ok, std::optional<TallyFailure> failure = std::nullopt,
                               std::optional<int> http_status = std::nullopt, std::optional<bool> empty = std::nullopt);

  // The one path of every write (entered from the transport body): names and pins the target
  // company, reads the open companies, sends once with the checked-write header, reads them
  // again and records the proof in the thread's command scope.
  std::optional<std::string> guarded_write(std::string_view envelope, int timeout,
                                            const std::optional<std::string>& req_id, std::optional<int> io_priority,
                                            RequestOutcome* outcome);
  // (name, GUID) of every open company, or nothing when the list could not be read (also
  // when the answer could not be decoded). Never throws.
  std::optional<LoadedCompanies> read_loaded_companies();

  // Ends every wire call of this client in flight except imports; answers how many it ended.
  // For the command bridge after a command overran its deadline. Never throws.
  int abort_inflight_requests(const std::string& reason = "") { return wire_.abort_inflight_requests(reason); }

  // Whether the process-wide crash breaker holds and so needs a recovery read (the command
  // bridge's circuit probe asks before it reads). Never throws.
  bool global_breaker_recovery_needed() const;

  std::string next_req_id();
  // The first one-line <ID>..</ID> text, else "IMPORT" for an import, else "UNKNOWN".
  static std::string detect_op_name(std::string_view envelope);
  // The answer's root element after sanitize_xml, parsed into `doc` by the one answer rule
  // (load_clean_answer: nothing outside or after the root). Throws TallyClientError when the
  // answer does not parse.
  static pugi::xml_node safe_xml_root(std::string_view answer, pugi::xml_document& doc);
  static bool is_valid_company_name(std::optional<std::string_view> name);
  // The trimmed text of the first RESULT, else NAME, element below the root; nothing otherwise.
  static std::optional<std::string> parse_result_text(std::string_view answer);

  // Tally's port and URL as the port manager holds them; the host the client was built with.
  int port() const;
  std::string url() const;
  const std::string& host() const { return host_; }
  // Whether a TCP connection to (client host, current port) opens within 15 s.
  bool is_running() const;
  // Scans the candidate ports for Tally from the client's host.
  std::optional<int> auto_detect_port(PortScanOptions options = {});

  std::optional<ImportCrashContext> last_crash_context() const { return crash_context_.get(); }
  TallyRuntime& runtime() { return runtime_; }
  TallyGovernor& governor() { return governor_; }
  TallyWire& wire() { return wire_; }
  TallyWriteSettle& write_settle() { return settle_; }
  const TallyMarkers& markers() const { return markers_; }
  Database* store() const { return store_; }

 private:
  // The facts of one request's attempts that the outcome bookkeeping needs.
  struct Attempt {
    std::string_view envelope;
    const RequestArgs& args;
    const TallyRequestInfo& info;
    std::optional<int> priority;  // the scheduler's; none with the scheduler off
    RequestOutcome* outcome;
    double started;  // wall clock, before the first attempt
    int number = 1;
    double throttle_ms = 0;
  };
  enum class AttemptEnd { kAnswer, kNextAttempt, kGiveUp };

  std::optional<std::string> run_attempts(Attempt& a);
  AttemptEnd wire_attempt(Attempt& a, std::optional<std::string>& answer);
  // Whether the crash breaker now refuses this admitted request (marker, log and outcome
  // written when it does).
  bool breaker_refuses(Attempt& a);
  void record_wire_failure(Attempt& a, const std::exception& error, bool timed_out, std::optional<double> wire_start);
  void refuse_write(std::string_view reason, std::string_view message, std::string_view target,
                    std::string_view expected, const std::optional<std::string>& req_id, RequestOutcome* outcome);

  std::string host_;
  int port_;
  Database* store_;
  TallyRuntime& runtime_;
  Clocks clocks_;
  std::mutex state_mu_;
  std::mutex io_mu_;
  long long sequence_ = 0;
  CrashContext crash_context_;
  TallyGovernor governor_;
  TallyMarkers markers_;
  TallyWriteSettle settle_;
  TallyWire wire_;
};

}  // namespace tally_agent
