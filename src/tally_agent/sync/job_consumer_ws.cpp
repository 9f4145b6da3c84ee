// The job lane's WebSocket connection: its URL and opening headers, the hello and heartbeat
// frames, and the receive loop with its safety poll and outbox flush.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "tally_agent/cloud/url_text.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/sync/job_consumer.hpp"
#include "tally_agent/sync/job_records.hpp"

namespace tally_agent {
namespace {

using Json = nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<std::string> JobConsumer::websocket_url(const std::string& base_url, const std::string& ws_path,
                                                      const std::string& token, const std::string& agent_id) {
  const auto parts = split_url(base_url);
  if (!parts) return std::nullopt;
  std::string url = parts->scheme == "https" ? "wss://" : "ws://";
  url += parts->host;
  if (!parts->port.empty()) url += ":" + parts->port;
  url += (ws_path.empty() || ws_path.front() != '/') ? "/" + ws_path : ws_path;
  url += "?" + form_encode({{"token", token}, {"agent_id", agent_id}});
  return url;
}

HttpHeaderList JobConsumer::ws_headers(const std::string& token, const std::string& agent_id) {
  HttpHeaderList h = {
      {"X-Agent-Id", agent_id},
      {"X-Device-Id", link_.device_id()},
      {"X-Agent-Version", link_.agent_version()},
      {"X-Agent-Session-Id", link_.session_id()},
      {"X-Firm-Id", link_.firm_id()},
      {"X-Workspace-Id", link_.workspace_id()},
      {"X-Device-Name", link_.device_name()},
      {"X-Hostname", link_.host_name()},
  };
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return h;
}

Json JobConsumer::ws_hello_frame() {
  return Json{{"type", "hello"},
              {"agent",
               {{"agent_id", link_.ws_agent_id()},
                {"version", link_.agent_version()},
                {"device_name", link_.device_name()},
                {"capabilities", job_records::agent_capabilities()},
                {"tally",
                 {{"tally_url_effective",
                   "http://" + config_.tally_host + ":" + std::to_string(config_.tally_port)}}}}}};
}

Json JobConsumer::ws_heartbeat_frame() {
  return Json{{"type", "heartbeat"},
              {"time_utc", job_records::agent_time_utc(options_.clocks.wall->now())},
              {"status",
               {{"agent_ok", true},
                {"tally_ok", true},
                {"context_state", "CONTEXT_OK"},
                {"company_name", config_.selected_company}}},
              {"queue", {{"local_pending", outbox_.due_count(1000)}, {"inflight", inflight_.size()}}}};
}

bool JobConsumer::run_ws_connection() {
  WebSocketClient ws(options_.websocket);
  try {
    const std::string token = link_.ws_token();
    const std::string agent_id = link_.ws_agent_id();
    const auto url = websocket_url(link_.base_url(), options_.ws_path, token, agent_id);
    if (!url) throw std::runtime_error("the cloud URL has no host: " + link_.base_url());
    const WsResult connected = ws.connect(*url, ws_headers(token, agent_id));
    if (!connected.ok()) throw std::runtime_error(connected.error);
    logger().info("WS_CONNECTED %s", mask_url_token(*url));
    const WsResult greeted = ws.send_text(json_text::compact(ws_hello_frame()));
    if (!greeted.ok()) throw std::runtime_error(greeted.error);

    const auto& clock = *options_.clocks.monotonic;
    std::optional<double> last_heartbeat;
    std::optional<double> last_flush;
    double last_safety_poll = clock.now();
    while (running_) {
      if (clock.now() - last_safety_poll >= SAFETY_POLL_SEC) {
        last_safety_poll = clock.now();
        try {
          const int drained = poll_cycle();
          if (drained > 0) {
            logger().warning("WS_SAFETY_POLL_DRAINED n=%s — jobs were queued but not delivered over the websocket",
                             drained);
          }
        } catch (...) {
          logger().warning("WS_SAFETY_POLL_FAILED: %s", exception_text(std::current_exception()));
        }
      }
      if (!last_heartbeat || clock.now() - *last_heartbeat >= options_.ws_heartbeat_s) {
        last_heartbeat = clock.now();
        const WsResult sent = ws.send_text(json_text::compact(ws_heartbeat_frame()));
        if (!sent.ok()) throw std::runtime_error(sent.error);
      }
      if (!last_flush || clock.now() - *last_flush >= std::max(5.0, poll_interval_.load())) {
        last_flush = clock.now();
        try {
          outbox_.flush();
        } catch (...) {
          logger().warning("WS outbox flush failed: %s", exception_text(std::current_exception()));
        }
      }
      const WsResult frame = ws.receive(options_.ws_receive_timeout_s);
      if (frame.outcome == WsOutcome::Timeout || (frame.ok() && frame.text.empty())) continue;
      if (!frame.ok()) throw std::runtime_error("ws recv failed: " + frame.error);
      const auto message = job_records::parse_bounded(frame.text);
      if (!message) throw std::runtime_error("ws frame is not JSON");
      const std::string type = lower(job_records::text_field(*message, "type"));
      if (type != "job") continue;  // hello_ack, heartbeat_ack, result_ack, pong and others
      const Json& job = message->contains("job") ? (*message)["job"] : Json();
      if (!job.is_object()) {
        logger().warning("WS job frame without a job record - ignored");
        continue;
      }
      last_job_at_ = options_.clocks.wall->now();
      take_job(job, Ack::WebSocket, &ws);
    }
    ws.close();
    return true;
  } catch (...) {
    logger().warning("WS_LOOP error: %s", mask_url_token(exception_text(std::current_exception())));
    ws.close();
    return false;
  }
}

}  // namespace tally_agent
