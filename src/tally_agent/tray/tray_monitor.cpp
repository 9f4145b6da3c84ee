/*
 * Runs the thread that keeps the shared ConnectorState current. Each pass first tries the
 * connector's health snapshot, and only when that yields nothing does it ask the cloud for its
 * health and then for this PC's node. A pass ends in a state update even when it fails, so the
 * tray does not go on showing an old result. stop() raises the flags, wakes the wait and joins the
 * thread.
 */
#include "tally_agent/tray/tray_monitor.hpp"

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/tray/state/firm_rules.hpp"
#include "tally_agent/tray/tray_autostart.hpp"

namespace tally_agent::tray {

namespace {

// Only a 2xx answer whose body is a JSON object counts; a network failure, an error status and a
// malformed body all look the same to the caller.
std::optional<ordered_json> json_answer(const HttpResponse& response) {
  if (!response.answered() || response.status < 200 || response.status >= 300) return std::nullopt;
  auto parsed = parse_ordered_json(response.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// The ids this PC is known by, from identity.json and the settings; no identity is created.
std::pair<std::string, std::string> known_ids(const TrayPlace& place, const ordered_json& settings) {
  ordered_json identity = ordered_json::object();
  if (auto parsed = read_ordered_json_file(place.data_dir / IDENTITY_FILE); parsed && parsed->is_object()) {
    identity = *parsed;
  }
  std::string device_id = trim_text(settings_text(identity, "device_id"));
  if (device_id.empty()) device_id = trim_text(settings_text(settings, "device_id"));
  return {device_id, trim_text(settings_text(identity, "agent_id"))};
}

}  // namespace

std::string configured_firm_token(const ordered_json& settings) {
  std::string token = trim_text(settings_text(settings, "firm_token"));
  if (token.empty()) token = trim_text(env::get("WEXEL_FIRM_TOKEN").value_or(""));
  return token;
}

std::optional<ordered_json> own_node(const ordered_json& nodes, const std::string& device_id,
                                     const std::string& agent_id) {
  if (!nodes.is_array()) return std::nullopt;
  for (const auto& node : nodes) {
    if (!node.is_object()) continue;
    const std::string node_device = trim_text(settings_text(node, "device_id"));
    const std::string node_agent = trim_text(settings_text(node, "agent_id"));
    // The empty checks matter because a node without ids reads as "": without them it would match
    // a PC whose own id is unknown.
    if ((!device_id.empty() && node_device == device_id) || (!agent_id.empty() && node_agent == agent_id)) {
      return node;
    }
  }
  return std::nullopt;
}

// Fills in the client and the sleeper when they are null. The wall clock gets no such default
// here, and check_once dereferences it, so it must not be passed as null.
TrayMonitor::TrayMonitor(ConnectorState& state, MonitorOptions options) : state_(state), options_(std::move(options)) {
  if (!options_.http) options_.http = std::make_shared<HttpClient>();
  if (!options_.sleeper) options_.sleeper = std::make_shared<InterruptibleSleeper>();
}

// The thread uses this object's members, so it has to be joined before they are destroyed.
TrayMonitor::~TrayMonitor() { stop(); }

HttpResponse TrayMonitor::get(const std::string& url, const HttpHeaderList& headers) {
  HttpRequest request;
  request.url = url;
  request.headers = headers;
  request.headers.emplace_back("User-Agent", "VedivUvaveviza/" + options_.version);
  request.timeout_s = 4;
  // The request shares the flag that stop() raises. The flag is not lowered again, so a request
  // made after a stop carries it already set.
  request.abort = abort_;
  return options_.http->send(request);
}

void TrayMonitor::check_cloud(const ordered_json& settings) {
  std::string base = get_wexel_url(options_.place, settings);
  // The default is cleaned like a saved URL because the paths appended below begin with "/".
  if (base.empty()) base = clean_url(default_wexel_url());
  const auto health = json_answer(get(base + "/health", {}));
  if (!health) {
    // No company is passed here (nullopt), whereas a healthy cloud without a matching node passes
    // an empty text.
    state_.update({false, std::nullopt, false, ""});
    return;
  }
  if (settings_text(*health, "status") != "healthy") {
    state_.update({false, std::nullopt, false, ""});
    return;
  }
  bool connected = false;
  std::string company;
  // The firm's node list needs the firm's own token; without one nothing is asked, and of the
  // list only this PC's node counts (another PC's Tally says nothing about this one).
  if (const std::string token = configured_firm_token(settings); !token.empty()) {
    if (const auto answer = json_answer(get(base + "/api/admin/nodes", {{"X-Firm-Token", token}}))) {
      const auto [device_id, agent_id] = known_ids(options_.place, settings);
      const auto nodes = answer->find("nodes");
      if (nodes != answer->end()) {
        if (const auto node = own_node(*nodes, device_id, agent_id)) {
          company = trim_text(settings_text(*node, "active_company"));
          const auto online = node->find("online");
          // A node that is online but has no active company does not count as connected.
          connected = !company.empty() && online != node->end() && json_truthy(*online);
        }
      }
    }
  }
  // The third value stays true even if the node list could not be read, since /health alone
  // decides it.
  state_.update({connected, company, true, ""});
}

void TrayMonitor::check_once() {
  try {
    const ordered_json snapshot = read_health_snapshot(options_.place, *options_.wall, options_.snapshot_max_age_s);
    // An empty record stands for a missing, too old or unreadable snapshot alike, and each of
    // these leads to the cloud check.
    if (!snapshot.empty()) {
      const bool backend_ok = ascii_upper(settings_text(snapshot, "backend_status")) == "OK";
      const std::string company = settings_text(snapshot, "active_company");
      const auto reachable = snapshot.find("tally_reachable");
      const bool connected = reachable != snapshot.end() && json_truthy(*reachable) && !company.empty();
      state_.update({connected, company, backend_ok, settings_text(snapshot, "last_error")});
      return;
    }
    check_cloud(load_config(options_.place));
  } catch (const std::exception& e) {
    tray_logger().debug("TRAY: monitor pass failed: %s", e.what());
    // Swallowing the exception keeps the loop alive, so the next pass can recover.
    state_.update({false, std::nullopt, false, ""});
  }
}

bool TrayMonitor::start(std::string* error) {
  std::lock_guard<std::mutex> lock(thread_mu_);
  // A second start finds the thread and leaves it alone. stopping_ is not cleared here, so one
  // monitor serves one start and stop.
  if (thread_.joinable()) return true;
  try {
    thread_ = start_named_thread("monitor", [this] {
      while (!stopping_.load()) {
        check_once();
        // The pass comes before the wait, so the first state arrives without a delay. The flag is
        // read again after the wait, so a stop during it begins no further pass.
        if (options_.sleeper->sleep_for(options_.period_s) || stopping_.load()) return;
      }
    });
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

void TrayMonitor::stop() {
  // The flag must be up before the wake; otherwise the woken loop could miss it and begin another
  // pass while join waits. Do not call this from the monitor thread, which cannot join itself. A
  // repeated call finds nothing to join.
  stopping_.store(true);
  abort_->store(true);
  options_.sleeper->wake();
  std::lock_guard<std::mutex> lock(thread_mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tally_agent::tray
