/*
 * Builds the link, the identity and the two signed hooks once, in the constructor, and afterwards
 * turns hook failures into plain results. The heartbeat, the poller and the repair runner share
 * one link and one identity, so their requests draw on the same sequence. When the identity can't
 * be loaded both hooks stay empty, and the later calls test for that before they do anything.
 */
#include "tally_agent/supervisor/recovery/recovery_runner.hpp"

#include "tally_agent/supervisor/recovery/auth_only_runner.hpp"
#include "tally_agent/supervisor/recovery/credential_activation.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/supervisor/recovery/remote_buttons.hpp"

namespace tally_agent::recovery {

using nlohmann::json;

RecoveryRunner::RecoveryRunner(RecoveryRunnerOptions options) {
  // Runs ahead of the identity load, so leftovers are dealt with even when the early return below
  // is taken.
  remove_stale_credential_temporaries(options.data_dir);
  link_ = std::make_shared<RecoveryLink>(options.base_url, options.clocks);
  auto loaded = RecoveryIdentity::load(options.data_dir, options.device_id, options.agent_id);
  if (!loaded.identity) {
    supervisor_logger().warning("SUPERVISOR: recovery identity unavailable: %s", loaded.error);
    return;
  }
  identity_ = std::move(loaded.identity);
  heartbeat_ = build_signed_sender(link_, identity_, options.firm_token);
  CommandHandlers handlers;
  // The lambda keeps its own copy of the clock handle, because it lives on in poller_ after
  // `options` is gone.
  handlers.remote_buttons = [wall = options.clocks.wall](const std::string& type, const json& parameters,
                                                         const PollContext& context) {
    return json(remote_buttons::run(type, parameters, context, wall->now()));
  };
  handlers.repair_runner = build_repair_runner(link_, identity_, identity_->device_id());
  poller_ = build_command_poller(link_, identity_, std::move(handlers));
}

std::optional<std::string> RecoveryRunner::send_heartbeat(const nlohmann::ordered_json& record) {
  if (!heartbeat_) return std::string("signed heartbeat not configured");
  try {
    const HeartbeatDelivery delivery = (*heartbeat_)(json(record));
    if (delivery.delivered) return std::nullopt;
    return delivery.error;
  } catch (const std::exception& e) {
    // An exception becomes error text just like a refused delivery, so the caller has one kind of
    // failure to handle.
    return std::string("signed heartbeat error: ") + e.what();
  }
}

void RecoveryRunner::poll_commands(PollContext& context) {
  if (!poller_) return;
  try {
    (*poller_)(context);
  } catch (const std::exception& e) {
    supervisor_logger().debug("SUPERVISOR: command poll error: %s", e.what());
  }
}

RecoveryRunner::TickReport RecoveryRunner::tick(const nlohmann::ordered_json& heartbeat_record, PollContext& context) {
  TickReport report;
  report.heartbeat_error = send_heartbeat(heartbeat_record);
  if (poller_) {
    poll_commands(context);
    report.polled = true;
  }
  return report;
}

}  // namespace tally_agent::recovery
