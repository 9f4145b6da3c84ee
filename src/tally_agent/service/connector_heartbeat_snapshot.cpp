// The health snapshot of the connector heartbeat (health_snapshot.json).
#include <unistd.h>

#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/service/connector_heartbeat.hpp"
#include "tally_agent/service/truth_contract.hpp"

namespace tally_agent {

using nlohmann::ordered_json;

void ConnectorHeartbeat::update_status_snapshot(const ordered_json& overrides) {
  try {
    std::optional<TallyStatusRecord> status;
    {
      std::lock_guard<std::mutex> lock(mu_);
      status = last_status_;
    }
    if (!status) {
      status = TallyStatusRecord{};
      status->error = "Initializing...";
    }
    write_snapshot(*status, overrides);
  } catch (const std::exception& error) {
    log::get_logger("VedivUvaveviza").debug("Failed to write health snapshot: %s", error.what());
  }
}

void ConnectorHeartbeat::write_snapshot(const TallyStatusRecord& status, const ordered_json& overrides) {
  try {
    const double now = options_.clocks.wall->now();
    const ordered_json truth = build_heartbeat_truth(status, parts_.config, std::nullopt, std::nullopt, now);
    publish_company(truth);
    const auto [agent, token] = parts_.identity.agent_credentials();
    const bool registered = agent && !agent->empty();

    ordered_json snapshot = ordered_json::object();
    snapshot["updated_at"] = time_format::local_iso_micros(now);
    snapshot["pid"] = ::getpid();
    snapshot["agent_id"] = agent_id();
    snapshot["backend_status"] = nullptr;
    snapshot["tally_reachable"] = status.reachable;
    snapshot["active_company"] = status.active_company ? ordered_json(*status.active_company) : ordered_json(nullptr);
    snapshot["truth_state"] = truth["state"];
    snapshot["posting_capability"] = truth["can_post"];
    snapshot["identity_mode"] = registered ? "SaaS (Registered)" : "Legacy (Local)";
    snapshot["fingerprint"] = parts_.identity.fingerprint();
    snapshot["last_error"] = nullptr;
    if (hooks_.gatekeeper_status) {
      try {
        if (const auto gatekeeper = hooks_.gatekeeper_status()) snapshot["tally_gatekeeper"] = *gatekeeper;
      } catch (...) {
        // The gatekeeper's state is added only when it can be had.
      }
    }
    // Two readers ask for these as well: the console's "Last Hb:" line and the supervisor's
    // remote status check, which falls back to the version.
    snapshot["version"] = build_version();
    {
      std::lock_guard<std::mutex> lock(mu_);
      snapshot["last_heartbeat_at"] = last_heartbeat_at_ ? ordered_json(*last_heartbeat_at_) : ordered_json(nullptr);
    }
    if (overrides.is_object()) {
      for (const auto& [key, value] : overrides.items()) snapshot[key] = value;
    }
    // Three processes read this file while it is replaced: a reader sees the old or the new
    // snapshot whole, never a half-written one.
    std::string error;
    std::lock_guard<std::mutex> lock(snapshot_mu_);
    if (!atomic_write_text(snapshot_path(), json_text::indented(snapshot), {}, &error)) {
      log::get_logger("VedivUvaveviza").debug("Failed to write health snapshot: %s", error);
    }
  } catch (const std::exception& error) {
    log::get_logger("VedivUvaveviza").debug("Failed to write health snapshot: %s", error.what());
  }
}

}  // namespace tally_agent
