// The connector heartbeat: the message through which the cloud learns every sync interval what
// this PC and its Tally can do (truth contract, company identity, Tally probe, open companies,
// sync progress, protocol fields), and the health snapshot health_snapshot.json that the tray,
// the console and the supervisor read, rewritten atomically at every send. One per run (the
// orchestrator's); send_heartbeat runs on the heartbeat thread, update_status_snapshot also on
// the registration loop; every call is thread-safe and none throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/service/tally_status_record.hpp"

namespace tally_agent {

struct Config;
class CloudClient;
class CloudIdentity;
class CompanyProfileCache;
class Database;
class DashboardSummaryCache;
class RuntimeProtocol;
class StartupState;

inline constexpr double HEARTBEAT_ANSWER_TIMEOUT_S = 20.0;
inline constexpr double HEARTBEAT_CONNECT_TIMEOUT_S = 5.0;

// Whether each sync has completed once.
struct SyncDoneFlags {
  bool profile = false;
  bool master = false;
  bool vouchers = false;
};

// What the voucher sync reports of itself.
struct HeartbeatVoucherStatus {
  std::string last_sync_status = "idle";
  std::optional<std::string> last_sync_at;  // the PC's local date-time of the last success
  std::optional<std::string> last_error;
  nlohmann::ordered_json progress = nlohmann::ordered_json::object();  // its per-run diagnostic record
};

// The run's objects the heartbeat reads; all outlive it.
struct HeartbeatParts {
  Config& config;
  CloudIdentity& identity;
  CloudClient& cloud;
  RuntimeProtocol& protocol;
  StartupState& startup;
  DashboardSummaryCache& summary;
  CompanyProfileCache& profile;
  Database* store = nullptr;  // none: empty sync health
};

// What the run lends that is not an object of its own; each may be left empty.
struct HeartbeatHooks {
  std::function<SyncDoneFlags()> syncs_done;
  std::function<std::optional<HeartbeatVoucherStatus>()> voucher_sync;
  // The cloud's period from an accepted answer (from, to), for the voucher sync.
  std::function<void(const std::string&, const std::string&)> set_backend_period;
  std::function<std::optional<nlohmann::ordered_json>()> gatekeeper_status;
  std::function<int()> tally_port;  // the port Tally is used on now
  std::function<std::string()> log_tail;
};

struct HeartbeatOptions {
  std::filesystem::path data_dir;
  Clocks clocks{};
  double connect_timeout_s = HEARTBEAT_CONNECT_TIMEOUT_S;
  double answer_timeout_s = HEARTBEAT_ANSWER_TIMEOUT_S;
  std::optional<std::int64_t> sequence_base{};  // default: the Unix time at construction
  std::optional<std::filesystem::path> executable{};  // default: this process's image
  std::optional<std::string> node_label{};            // default: NODE_LABEL, else the host name
};

struct HeartbeatResult {
  bool accepted = false;
  nlohmann::ordered_json answer = nullptr;  // the cloud's answer when accepted
  std::string reason;                       // why not, when not accepted
};

// The company identity of the last heartbeat, for the tick's role health report.
struct HeartbeatIdentityStatus {
  std::string status;                        // EMITTED, NO_GUID, INCOMPLETE_PROFILE, NO_BOOKS_DATE
  std::optional<std::string> company_guid;   // when emitted
  std::optional<std::string> fingerprint12;  // first 12 digits of the fingerprint, when emitted
};

class ConnectorHeartbeat {
 public:
  ConnectorHeartbeat(HeartbeatParts parts, HeartbeatHooks hooks, HeartbeatOptions options);
  ConnectorHeartbeat(const ConnectorHeartbeat&) = delete;
  ConnectorHeartbeat& operator=(const ConnectorHeartbeat&) = delete;

  // Builds and posts one heartbeat for the status the tick took, rewrites the snapshot, and
  // answers whether the cloud accepted it (with its answer) or why not.
  HeartbeatResult send_heartbeat(const TallyStatusRecord& status);
  // Rewrites health_snapshot.json from the last status the tick took (before the first: Tally
  // not reachable, "Initializing..."), with `overrides` (an object) applied last.
  void update_status_snapshot(const nlohmann::ordered_json& overrides);
  // The status record the tick took; the snapshot is written from it.
  void set_last_status(const TallyStatusRecord& status);

  HeartbeatIdentityStatus identity_status() const;
  // The last sequence number used (the base before the first heartbeat).
  std::int64_t sequence() const;
  // The body the next heartbeat for this status would carry; moves the sequence and the
  // log-tail count as a send does.
  nlohmann::ordered_json build_payload(const TallyStatusRecord& status);

  std::filesystem::path snapshot_path() const;

 private:
  struct Built {
    nlohmann::ordered_json payload;
    nlohmann::ordered_json truth;
  };
  Built build(const TallyStatusRecord& status);
  nlohmann::ordered_json sync_health() const;
  void publish_company(const nlohmann::ordered_json& truth);
  std::string agent_id() const;
  void write_snapshot(const TallyStatusRecord& status, const nlohmann::ordered_json& overrides);

  HeartbeatParts parts_;
  HeartbeatHooks hooks_;
  HeartbeatOptions options_;
  std::filesystem::path executable_;
  std::string node_label_;

  mutable std::mutex mu_;
  std::int64_t sequence_;
  std::int64_t built_count_ = 0;
  HeartbeatIdentityStatus identity_status_{"NO_GUID", std::nullopt, std::nullopt};
  std::optional<TallyStatusRecord> last_status_;
  std::optional<std::string> last_heartbeat_at_;
  std::mutex snapshot_mu_;
};

}  // namespace tally_agent
