// A fake of the Wexel cloud on 127.0.0.1 (port 0): every route the connector calls, with a
// plausible default answer, per-route and per-call scripted answers (status, body, delay,
// hang, drop), the cloud's copy of the vouchers it took (which its default count answer
// counts), and a request log with raw bodies and headers, plus helpers that recompute the
// request signatures. Owned by a test or by tools/fake_cloud; every method is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud_recovery.hpp"
#include "fakes/fake_ws_front.hpp"
#include "fakes/scripted_http_server.hpp"

namespace tally_agent::testing {

// Route templates: "{name}" matches one path segment, a trailing "/*" any rest of the path.
namespace cloud_routes {
inline constexpr std::string_view kRegister = "/api/agent/register";
inline constexpr std::string_view kHeartbeat = "/api/agent/heartbeat";
inline constexpr std::string_view kStatus = "/api/tally/status";
inline constexpr std::string_view kSync = "/api/tally/sync";
inline constexpr std::string_view kGovernorCheck = "/api/tally/governor/check";
inline constexpr std::string_view kCloudCounts = "/api/connector/reconcile/cloud-counts";
inline constexpr std::string_view kAudit = "/api/connector/reconcile/audit";
inline constexpr std::string_view kWatermarks = "/api/connector/reconcile/watermarks";
inline constexpr std::string_view kVoucherReconcile = "/api/connector/reconcile/vouchers";
inline constexpr std::string_view kVerificationSubmit = "/api/tally-verification/submit";
inline constexpr std::string_view kMasterIdentity = "/api/tally-verification/masters/identity-compare/submit";
inline constexpr std::string_view kMasterDetail = "/api/tally-verification/masters/detail-compare/submit";
inline constexpr std::string_view kCompanyCounts = "/api/agent/company-counts";
inline constexpr std::string_view kHello = "/api/agent/hello";
inline constexpr std::string_view kPoll = "/api/agent/poll";
inline constexpr std::string_view kJobAck = "/api/agent/job-ack";
inline constexpr std::string_view kJobResult = "/api/agent/result";
inline constexpr std::string_view kAgentWs = "/api/agent/ws";
inline constexpr std::string_view kSyncJobs = "/api/connector/sync-jobs/*";
inline constexpr std::string_view kBridgeHeartbeat = "/api/tally/agents/heartbeat";
inline constexpr std::string_view kCommandsNext = "/api/tally/agent/commands/next";
inline constexpr std::string_view kCommandResult = "/api/tally/agent/commands/{command_id}/result";
inline constexpr std::string_view kSupervisor = "/api/connector/supervisor/*";
inline constexpr std::string_view kCredentialReissue = "/api/connector/recovery/credentials/reissue";
inline constexpr std::string_view kPairStart = "/api/connector/pair/start";
inline constexpr std::string_view kPairPoll = "/api/connector/pair/poll";
inline constexpr std::string_view kHealth = "/health";
inline constexpr std::string_view kAdminNodes = "/api/admin/nodes";
inline constexpr std::string_view kReleasesCheck = "/api/connector/releases/check";
inline constexpr std::string_view kReleaseEvents = "/api/connector/releases/{release_id}/events";
inline constexpr std::string_view kReleaseDownload = "/api/connector/releases/{release_id}/*";
}  // namespace cloud_routes

// True when `path` fits the template (see cloud_routes).
bool route_matches(std::string_view route, std::string_view path);

class FakeCloud {
 public:
  // With a TLS identity the fake serves https only (the release routes are reached that way),
  // straight from the HTTP server, and the WebSocket front serves wss on a port of its own.
  explicit FakeCloud(std::optional<TlsServerIdentity> tls = std::nullopt);
  // Stops the server before the scripts its handlers read go away.
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Without TLS one host and port for every route: the WebSocket front takes the upgrades of
  // /api/agent/ws and passes every other connection through to the HTTP server.
  std::string url() const { return https_ ? server_.url() : "http://127.0.0.1:" + std::to_string(ws_->port()); }
  int port() const { return https_ ? server_.port() : ws_->port(); }
  // The underlying server, for scripts on exact paths and for its record.
  ScriptedHttpServer& server() { return server_; }
  // The WebSocket endpoint: token check, pushed frames, the frames the connector sent.
  FakeWsFront& ws() { return *ws_; }
  const FakeWsFront& ws() const { return *ws_; }
  // The recovery channel's routes (enrolment, signed heartbeat and commands, reissue,
  // verdicts); scripted answers of those routes still come first.
  FakeRecoveryCloud& recovery() { return recovery_; }

  // Per route template: the next calls' answers in order, then the standing answer, then the
  // route's built-in default.
  void script(std::string_view route, std::vector<ScriptedResponse> answers);
  void set_answer(std::string_view route, ScriptedResponse answer);
  void reset_route(std::string_view route);

  // Agent identity the default registration answer hands out.
  void set_registration_identity(std::string agent_id, std::string agent_token);
  // When on, the connector-lane routes that need a registered agent (uploads, governor check,
  // connector heartbeat) answer 428 AGENT_NOT_REGISTERED unless X-Agent-Id is the agent that
  // registration hands out. Scripted answers still come first.
  void set_require_registration(bool on);

  // Offers a release: the release check answers {"action": "UPDATE", "manifest": envelope}
  // and the manifest's release serves `installer` on its installer route. Events of every
  // release are accepted unless scripted otherwise.
  void offer_release(const nlohmann::json& envelope, std::string installer);

  // The command queue of `/api/tally/agent/commands/next`: each ask takes the oldest queued
  // command (a re-delivery is queued again under the same id); an empty queue answers
  // {"command": null}. Scripted answers of that route still come first.
  void queue_command(std::string id, std::string command_type, nlohmann::ordered_json payload = nullptr);
  std::size_t queued_commands() const;
  // Long poll: answers carry "X-Long-Poll: 1", and an ask that finds the queue empty is held
  // for up to its X-Long-Poll-Wait seconds (at most `max_hold_s`) until a command is queued.
  void set_long_poll(bool on, double max_hold_s = 20);

  // The result uploads of one command, as JSON bodies in arrival order (gzip already undone).
  std::vector<nlohmann::ordered_json> results_for(std::string_view command_id) const;
  // Waits (real time, bounded) until `n` results of that command arrived.
  bool wait_for_results(std::string_view command_id, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The record.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests_to(std::string_view route) const;
  std::size_t count(std::string_view route) const { return requests_to(route).size(); }
  // Waits (real time, bounded) until `route` saw at least `n` requests; true when it did.
  bool wait_for(std::string_view route, std::size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear_requests() { server_.clear_requests(); }
  // The job lane's lease renewals (bodies with `inflight`) and the connector heartbeats (the
  // rest), which share the route /api/agent/heartbeat.
  std::vector<RecordedRequest> lease_renewals() const;
  std::vector<RecordedRequest> connector_heartbeats() const;
  // The request's body as JSON, or nothing when it is not JSON.
  static std::optional<nlohmann::ordered_json> json_body(const RecordedRequest& request);

  // The cloud's copy of the vouchers: every voucher of an upload that was answered 200 at
  // once (scripted or not) by a body that does not deny storing it, by company and GUID, a
  // later upload replacing an earlier one. The
  // default cloud-counts answer counts them by type over the asked period. clear_requests
  // leaves the copy alone.
  std::map<std::string, std::int64_t> held_voucher_counts(const std::string& company, const std::string& from = "",
                                                          const std::string& to = "") const;
  // The alter id of each voucher the cloud holds for the company, by GUID: which alteration
  // of it the cloud has.
  std::map<std::string, std::int64_t> held_alter_ids(const std::string& company) const;
  // A row the cloud holds that Tally lacks (a voucher deleted in Tally after its upload).
  void hold_voucher(const std::string& company, const std::string& guid, const std::string& voucher_type,
                    const std::string& date);
  // A row the cloud lost. Its idempotency memory outlives it, as a real cloud's does: an
  // upload is answered once under its X-Idempotency-Key, and a later upload under a key that
  // was answered 200 gets that same answer again, without the cloud taking anything from it.
  void forget_voucher(const std::string& company, const std::string& guid);

  // Signature checks, recomputed from the request as received.
  static std::string sha256_hex(std::string_view bytes);
  static std::string hmac_sha256_hex(std::string_view key, std::string_view message);
  // Key-signed mode: X-Body-SHA256 matches the raw body and X-Signature is the HMAC with
  // `api_key` of "METHOD\npath\nX-Timestamp\nX-Idempotency-Key\nbody hash".
  static bool verify_key_signature(const RecordedRequest& request, std::string_view api_key);
  // Legacy mode: X-Signature is the HMAC with `master_key` of the sorted, ASCII-escaped JSON
  // of the body followed by "|" and X-Timestamp (serialised here independently of the
  // connector's own writer).
  static bool verify_legacy_signature(const RecordedRequest& request, std::string_view master_key);

 private:
  struct RouteScript {
    std::vector<ScriptedResponse> queued;  // consumed from the front
    std::optional<ScriptedResponse> standing;
  };

  struct HeldVoucher {
    std::string voucher_type;
    std::string date;  // YYYY-MM-DD
    std::int64_t alter_id = 0;
  };

  struct QueuedCommand {
    std::string id;
    std::string type;
    nlohmann::ordered_json payload;
  };

  ScriptedResponse answer(const RecordedRequest& request);
  ScriptedResponse choose(const RecordedRequest& request);
  ScriptedResponse builtin(std::string_view route, const RecordedRequest& request);
  void take_vouchers(const RecordedRequest& request);
  // A 200 whose body says the upload was not stored ("stored" or "ok" false, "received" below
  // the vouchers sent): nothing is taken and the key is not remembered.
  static bool denies_storing(const ScriptedResponse& response, const RecordedRequest& request);
  ScriptedResponse next_command(const RecordedRequest& request);

  FakeRecoveryCloud recovery_;
  ScriptedHttpServer server_;
  bool https_ = false;
  std::unique_ptr<FakeWsFront> ws_;
  mutable std::mutex mu_;
  std::map<std::string, RouteScript, std::less<>> scripts_;
  std::string agent_id_ = "agent-fake-0001";
  std::string agent_token_ = "wxa_faketoken0001";
  bool require_registration_ = false;
  std::map<std::string, std::map<std::string, HeldVoucher>> held_;  // company -> GUID -> row
  std::map<std::string, ScriptedResponse> stored_keys_;  // upload idempotency key -> its 200 answer
  std::condition_variable queue_cv_;
  std::deque<QueuedCommand> commands_;
  bool long_poll_ = false;
  double max_hold_s_ = 20;
  bool stopping_ = false;
};

}  // namespace tally_agent::testing
