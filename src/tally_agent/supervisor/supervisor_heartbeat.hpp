// The supervisor heartbeat: one report to the cloud on every tick, also while the connector is
// down, with the tick's observation, decision, execution result and the limiter's counts. The
// signed sender (when configured) goes first; the unsigned POST is the fallback. Whether the
// cloud heard it is told to the limiter. Belongs to the supervisor's single thread; never throws.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/cloud/http_client.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/supervisor/restart_limiter.hpp"

namespace tally_agent::supervisor {

inline constexpr std::string_view SUPERVISOR_VERSION = "0.1.0";
inline constexpr std::string_view SUPERVISOR_HEARTBEAT_ROUTE = "/api/connector/supervisor/heartbeat";
inline constexpr double HEARTBEAT_TIMEOUT_S = 15.0;

struct HeartbeatValues {
  std::string device_id;
  std::string supervisor_instance_id;
  bool process_alive = false;
  std::optional<int> connector_pid;
  std::optional<bool> identity_verified;
  std::optional<double> effective_age_s;
  std::string decision = "OK";  // "OK", "START", "RESTART" or "WAIT"
  std::string execution_result = "NO_ACTION_REQUIRED";
  int healthy_observations = 0;
  int attempts_last_hour = 0;
  int consecutive_attempts = 0;
  std::optional<RestartDecision> suppression;
  std::optional<int> launched_pid;
  std::optional<long long> disk_free_mb;
  std::optional<double> last_healthy_at;
  std::string agent_id;
};

// The payload in its fixed key order, `ts` = `now` (epoch seconds).
nlohmann::ordered_json build_heartbeat(const HeartbeatValues& values, double now);

// POSTs the payload to base URL + the route; true for HTTP 2xx. A base URL that is neither
// https nor loopback http is refused (the payload names the device).
bool send_heartbeat(HttpClient& http, const std::string& base_url, const nlohmann::ordered_json& payload);

// Answers nothing when the signed heartbeat was delivered, else why it was not.
using SignedHeartbeatSender = std::function<std::optional<std::string>(const nlohmann::ordered_json&)>;

struct HeartbeatStepConfig {
  std::string base_url;
  std::string device_id;
  std::string agent_id;
  std::string instance_id;
  std::filesystem::path lock_file;  // free disk is measured for its folder
  SignedHeartbeatSender heartbeat_sender;
};

// One tick's heartbeat: builds, sends (signed first, then unsigned), tells the limiter.
class SupervisorHeartbeat {
 public:
  SupervisorHeartbeat(HeartbeatStepConfig config, RestartLimiter& limiter,
                      std::shared_ptr<WallClock> wall = system_wall_clock(),
                      std::shared_ptr<HttpClient> http = nullptr);

  struct Tick {
    double now = 0;
    std::optional<int> pid;
    bool alive = false;
    std::optional<bool> identity;
    std::optional<double> effective_age_s;
    std::string decision = "OK";
    std::string execution_result = "NO_ACTION_REQUIRED";
    std::optional<RestartDecision> suppression;
    std::optional<int> launched_pid;
  };
  bool step(const Tick& tick);
  const nlohmann::ordered_json& last_payload() const { return last_payload_; }

 private:
  HeartbeatStepConfig config_;
  RestartLimiter& limiter_;
  std::shared_ptr<WallClock> wall_;
  std::shared_ptr<HttpClient> http_;
  nlohmann::ordered_json last_payload_;
};

}  // namespace tally_agent::supervisor
