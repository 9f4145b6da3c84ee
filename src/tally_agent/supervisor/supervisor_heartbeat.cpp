/*
 * Builds one JSON report per tick from the tick's findings and the limiter's counts, then delivers
 * it by the signed sender or, failing that, by a plain POST. Both routes carry the same payload,
 * which stays available as the last payload whether or not it arrived. The limiter is read before
 * sending and told the outcome afterwards, so a report cannot reflect its own delivery.
 */
#include "tally_agent/supervisor/supervisor_heartbeat.hpp"

#include <cmath>

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/supervisor/evidence/process_probes.hpp"
#include "tally_agent/supervisor/recovery/recovery_link.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"

namespace tally_agent::supervisor {

using nlohmann::ordered_json;

using json_text::or_null;

ordered_json build_heartbeat(const HeartbeatValues& v, double now) {
  // A suppression that allows the restart counts as none, and its code and reason are then
  // reported as null.
  const bool suppressed = v.suppression && !v.suppression->allowed;
  ordered_json p = ordered_json::object();
  p["device_id"] = v.device_id;
  // An empty id is sent as null, so the key is present in every payload.
  p["agent_id"] = v.agent_id.empty() ? ordered_json(nullptr) : ordered_json(v.agent_id);
  p["supervisor_version"] = std::string(SUPERVISOR_VERSION);
  p["supervisor_instance_id"] = v.supervisor_instance_id;
  p["ts"] = time_format::utc_isoformat(now);
  p["connector_process_running"] = v.process_alive;
  p["connector_pid"] = or_null(v.connector_pid);
  p["connector_identity_verified"] = or_null(v.identity_verified);
  // Rounded to one decimal: 12.34 becomes 123.4, rounds to 123 and is sent as 12.3. An unknown age
  // stays null and is not shown as 0.
  p["connector_freshness_age_s"] =
      v.effective_age_s ? ordered_json(std::round(*v.effective_age_s * 10.0) / 10.0) : ordered_json(nullptr);
  p["connector_health_observations"] = v.healthy_observations;
  p["disk_free_mb"] = or_null(v.disk_free_mb);
  p["decision"] = v.decision;
  p["execution_result"] = v.execution_result;
  p["restart_launch_pid"] = or_null(v.launched_pid);
  p["restart_attempts_last_hour"] = v.attempts_last_hour;
  p["consecutive_restart_attempts"] = v.consecutive_attempts;
  p["restart_suppressed"] = suppressed;
  p["suppression_code"] = suppressed ? or_null(v.suppression->code) : ordered_json(nullptr);
  p["suppression_reason"] = suppressed ? or_null(v.suppression->reason) : ordered_json(nullptr);
  p["last_healthy_at"] = v.last_healthy_at ? ordered_json(time_format::utc_isoformat(*v.last_healthy_at))
                                           : ordered_json(nullptr);
  return p;
}

bool send_heartbeat(HttpClient& http, const std::string& base_url, const ordered_json& payload) {
  std::string base = base_url;
  // The route begins with a slash, so one trailing slash is dropped to avoid a double one in the
  // URL.
  if (!base.empty() && base.back() == '/') base.pop_back();
  // Checked before the request is built, so a refused address never receives the payload.
  if (!recovery::secure_or_loopback_url(base)) {
    recovery::supervisor_logger().debug("SUPERVISOR: heartbeat send failed: %s", "refusing a plain-http cloud URL");
    return false;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = base + std::string(SUPERVISOR_HEARTBEAT_ROUTE);
  request.headers = {{"Content-Type", "application/json"},
                     {"User-Agent", "VedivUvavevizaSupervisor/" + std::string(SUPERVISOR_VERSION)}};
  request.body = json_text::compact(payload);
  request.timeout_s = HEARTBEAT_TIMEOUT_S;
  try {
    const HttpResponse response = http.send(request);
    // Without an answer there is no status to judge, so the transport error is logged in its
    // place.
    if (!response.answered()) {
      recovery::supervisor_logger().debug("SUPERVISOR: heartbeat send failed: %s", response.error);
      return false;
    }
    if (response.status < 200 || response.status > 299) {
      recovery::supervisor_logger().debug("SUPERVISOR: heartbeat send failed: %s",
                                          "HTTP " + std::to_string(response.status));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    recovery::supervisor_logger().debug("SUPERVISOR: heartbeat send failed: %s", e.what());
    return false;
  }
}

SupervisorHeartbeat::SupervisorHeartbeat(HeartbeatStepConfig config, RestartLimiter& limiter,
                                         std::shared_ptr<WallClock> wall, std::shared_ptr<HttpClient> http)
    : config_(std::move(config)), limiter_(limiter), wall_(std::move(wall)), http_(std::move(http)) {
  if (!http_) http_ = std::make_shared<HttpClient>();
}

bool SupervisorHeartbeat::step(const Tick& tick) {
  HeartbeatValues v;
  v.device_id = config_.device_id;
  v.agent_id = config_.agent_id;
  v.supervisor_instance_id = config_.instance_id;
  v.process_alive = tick.alive;
  v.connector_pid = tick.pid;
  v.identity_verified = tick.identity;
  v.effective_age_s = tick.effective_age_s;
  v.decision = tick.decision;
  v.execution_result = tick.execution_result;
  v.healthy_observations = limiter_.healthy_streak();
  v.attempts_last_hour = limiter_.attempts_last_hour(tick.now);
  v.consecutive_attempts = limiter_.consecutive();
  v.suppression = tick.suppression;
  v.launched_pid = tick.launched_pid;
  // Without a lock file there is no folder to measure, and the free space is reported as null.
  if (!config_.lock_file.empty()) v.disk_free_mb = disk_free_mb(config_.lock_file);
  v.last_healthy_at = limiter_.last_healthy_at();
  // The timestamp is read from the wall clock here, while the hourly attempts above are counted
  // against the tick's own time.
  last_payload_ = build_heartbeat(v, wall_->now());

  bool delivered = false;
  if (config_.heartbeat_sender) {
    // Empty means delivered. Exceptions from the sender are turned into a failure text too, so
    // they lead to the fallback and do not end the tick.
    std::optional<std::string> failure;
    try {
      failure = config_.heartbeat_sender(last_payload_);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure) {
      delivered = true;
    } else {
      recovery::supervisor_logger().debug("SUPERVISOR: signed heartbeat failed, falling back: %s", *failure);
    }
  }
  // Reached both when no signed sender is configured and when it failed.
  if (!delivered) delivered = send_heartbeat(*http_, config_.base_url, last_payload_);
  // Told once per tick with the final result: a failed signed send followed by a 2xx from the
  // fallback counts as the cloud having heard.
  limiter_.note_cloud(delivered);
  return delivered;
}

}  // namespace tally_agent::supervisor
