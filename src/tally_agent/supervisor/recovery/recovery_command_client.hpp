// The supervisor's side of the cloud's signed recovery command queue: once per cycle the
// command hook asks for one waiting command with a signed poll, checks the cloud's signature
// with the pinned command-signing key, validates the command, runs one fixed handler (facts,
// local-state diagnostics, or through the hook table the remote buttons and the repair
// runner), signs the result with the device key and posts it. A command is journaled (with
// its sequence) before its handler runs and again with its outcome, so a re-delivery, whatever
// the cloud answered to the result, is answered from the journal and never runs again. Runs
// on the supervisor's one thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/recovery/recovery_command_journal.hpp"
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"
#include "tally_agent/supervisor/recovery/recovery_link.hpp"

namespace tally_agent::recovery {

// This cycle's observation of the connector; the hook adds the beacon's version and instance.
struct ConnectorObservation {
  bool process_running = false;
  std::optional<int> pid;
  std::optional<bool> identity_verified;
  std::optional<double> freshness_age_s;
  std::optional<std::string> connector_version;
  std::optional<std::string> instance_id;
};

// What the supervisor hands the command hook each cycle.
struct PollContext {
  std::string supervisor_version;
  std::string instance_id;  // the supervisor's own
  ConnectorObservation connector;
  std::optional<double> disk_free_mb;
  // The supervisor's controlled repair restart (answers its result map) and the call that
  // gives restart authority back to the watchdog.
  std::function<nlohmann::json(const std::string& repair_id)> repair_restart;
  std::function<void()> end_repair;
  std::optional<std::filesystem::path> app_data_dir;  // the hook fills it when absent
  // Facts the supervisor does not gather; sent as null while absent.
  std::optional<double> last_cloud_contact_s;
  std::optional<bool> state_dir_writable;
  std::optional<bool> log_dir_writable;
  std::optional<bool> dns_ok;
  std::optional<bool> https_ok;
  std::optional<int> last_http_status;
};

// The handlers that belong to other units, reached through this table; an absent one
// answers as the command's type would without it.
struct CommandHandlers {
  // The remote buttons: (type, parameters, context) -> result object.
  std::function<nlohmann::json(const std::string& type, const nlohmann::json& parameters, const PollContext&)>
      remote_buttons;
  // The credential-only repair runner: (command, context) -> (command status, result).
  std::function<std::pair<std::string, nlohmann::json>(const nlohmann::json& command, const PollContext&)>
      repair_runner;
};

// The signed poll headers; when nothing can be signed, one warning and only the device id.
HttpHeaderList poll_headers(RecoveryIdentity& identity, const WallClock& wall);

// The result object of the command's handler (never throws; `now` for the ping's time).
nlohmann::json run_handler(const nlohmann::json& command, const PollContext& context, const CommandHandlers& handlers,
                           double now);

// One poll, at most one command handled; answers its id, or nothing. Never throws.
std::optional<std::string> poll_and_execute(RecoveryLink& link, RecoveryIdentity& identity, std::string_view public_key,
                                            PollContext& context, CommandJournal& journal,
                                            const CommandHandlers& handlers);

using CommandPollHook = std::function<void(PollContext&)>;

// The hook, or nothing when the link has no base URL or there is no identity. It fetches and
// pins the cloud's key until it holds a valid one, loads the journal once, fills the
// context's data directory and the beacon's connector version and instance id, and polls.
std::optional<CommandPollHook> build_command_poller(std::shared_ptr<RecoveryLink> link,
                                                    std::shared_ptr<RecoveryIdentity> identity,
                                                    CommandHandlers handlers);

}  // namespace tally_agent::recovery
