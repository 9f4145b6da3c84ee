// The cloud job lane: announces the connector, receives leased jobs over a WebSocket (polling
// when that is refused or down), acknowledges each one, runs it under the local job ledger,
// keeps its lease alive from a renewal thread and hands its result to the durable outbox.
// The orchestrator builds one per run, starts it on the thread `job_consumer` and stops it;
// the lane starts its own thread `heartbeat`. start, stop, is_alive and join are thread-safe;
// tick, flush_outbox, hello and poll are for the lane thread (and tests) while it is stopped.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/cloud/websocket_client.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/sync/agent_core/agent_inflight.hpp"
#include "tally_agent/sync/agent_core/job_contract.hpp"
#include "tally_agent/sync/job_execution.hpp"
#include "tally_agent/sync/job_lane_link.hpp"
#include "tally_agent/sync/job_outbox.hpp"
#include "tally_agent/sync/lane_thread.hpp"

namespace tally_agent {

struct Config;
class Database;
class Security;
class RuntimeProtocol;
namespace role_health {
class RoleHealth;
}

inline constexpr int WS_HEARTBEAT_SEC = 25;
inline constexpr int WS_POLL_FALLBACK_AFTER_SEC = 15;
inline constexpr std::array<int, 6> WS_RECONNECT_BACKOFF_SEC = {1, 2, 5, 10, 30, 60};
inline constexpr double WS_REFUSED_SESSION_SEC = 5.0;
inline constexpr int WS_REFUSED_LIMIT = 3;
inline constexpr double WS_REFUSED_BACKOFF_SEC = 3600.0;
inline constexpr double IDLE_POLL_SEC = 30.0;
inline constexpr double IDLE_POLL_AFTER_SEC = 300.0;
inline constexpr int SAFETY_POLL_SEC = 45;
inline constexpr int HEARTBEAT_INTERVAL_SEC = agent_core::HEARTBEAT_RENEWAL_SEC;

// The lane's tuning; the settings record has no fields for these, so the defaults hold in a
// connector (a value of 0 or below also gives the default).
struct JobConsumerOptions {
  double poll_interval_s = 10;  // replaced by a poll answer's poll_after_sec
  double lease_renewal_interval_s = HEARTBEAT_INTERVAL_SEC;
  bool ws_enabled = true;
  std::string ws_path = "/api/agent/ws";
  double ws_heartbeat_s = WS_HEARTBEAT_SEC;
  double ws_poll_fallback_after_s = WS_POLL_FALLBACK_AFTER_SEC;
  double ws_receive_timeout_s = 2;
  WebSocketOptions websocket{};
  Clocks clocks{};  // the main loop's clocks and its sleeper (woken by stop)
  std::shared_ptr<Sleeper> renewal_sleeper{};  // the renewal thread's; default its own
  role_health::RoleHealth* health = nullptr;   // default: the process's record
  JobLaneLinkOptions link{};
};

class JobConsumer {
 public:
  JobConsumer(Config& config, Security& security, std::shared_ptr<Database> db, JobCallbacks callbacks,
              JobConsumerOptions options = {});
  ~JobConsumer();
  JobConsumer(const JobConsumer&) = delete;
  JobConsumer& operator=(const JobConsumer&) = delete;

  // Sets the running flag and runs the lane on a new `job_consumer` thread; false when a lane
  // thread is still alive (a watchdog restarts only a dead one).
  bool start();
  // Sets the running flag and runs the lane on the calling thread until stop().
  void run();
  // Clears the running flag, ends the lane's waits and cloud calls, stops the renewal thread.
  void stop();
  bool is_alive() const;
  // Waits up to `timeout_s` for the lane thread to end; answers whether it has.
  bool join(double timeout_s);

  // One outbox flush and poll cycle; the number of jobs processed (0 after a failure, which
  // is logged). Never throws.
  int tick();
  // Delivers the due result rows; the number delivered. Never throws.
  int flush_outbox();
  bool hello();
  std::vector<nlohmann::ordered_json> poll();

  bool websocket_enabled() const { return ws_on_.load(); }
  double poll_interval() const { return poll_interval_.load(); }
  const agent_core::InflightRegistry& inflight() const { return inflight_; }
  JobLaneLink& link() { return link_; }

  // The WebSocket URL of a cloud base URL: ws(s), the base's host and port, `ws_path`, and the
  // form-encoded token and agent id; nothing for a base URL without a host.
  static std::optional<std::string> websocket_url(const std::string& base_url, const std::string& ws_path,
                                                  const std::string& token, const std::string& agent_id);

 private:
  enum class Ack { Http, WebSocket };
  using Json = nlohmann::ordered_json;

  void loop();
  // One poll cycle that lets its failure rise (the caller words the log line).
  int poll_cycle();
  void process_job(const Json& job, Ack ack, WebSocketClient* ws);
  // Registers the lease, processes the job and always unregisters it.
  void take_job(const Json& job, Ack ack, WebSocketClient* ws);
  void acknowledge(const std::string& request_id);
  void apply_ws_switch(const std::string& body);
  double poll_wait() const;
  void idle_wait(std::optional<double> seconds_until_ws);
  std::vector<std::string> current_presence();
  bool run_ws_connection();
  Json ws_hello_frame();
  Json ws_heartbeat_frame();
  HttpHeaderList ws_headers(const std::string& token, const std::string& agent_id);
  void start_renewal();
  void stop_renewal();
  void renewal_loop();
  void renew_leases();
  bool lock_lost(const std::string& request_id);

  Config& config_;
  JobConsumerOptions options_;
  std::shared_ptr<Database> db_;
  role_health::RoleHealth* health_;
  JobLaneLink link_;
  JobExecutor executor_;
  JobOutbox outbox_;
  agent_core::InflightRegistry inflight_;

  std::atomic<bool> running_{false};
  std::atomic<bool> ws_on_;
  std::atomic<double> poll_interval_;
  std::atomic<double> last_job_at_;
  std::mutex presence_mu_;
  std::optional<std::vector<std::string>> reported_presence_;

  std::mutex lock_lost_mu_;
  std::set<std::string> lock_lost_;

  std::shared_ptr<Sleeper> renewal_sleeper_;
  std::atomic<bool> renewal_running_{false};

  // Last, so that both threads are joined before anything they use goes.
  LaneThread renewal_{"heartbeat"};
  LaneThread lane_{"job_consumer"};
};

}  // namespace tally_agent
