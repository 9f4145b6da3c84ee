// The supervisor's whole recovery side behind one object: the recovery identity built once per
// supervisor process, the signed heartbeat hook (enrols while not enrolled, enrols again once
// on 401), and the signed command hook whose handlers are the remote buttons and the
// credential-only repair runner. The supervisor's cycle calls send_heartbeat from its
// heartbeat step and poll_commands at the end of an ordinary cycle, or tick() for both in that
// order. Belongs to the supervisor's one thread; not for use from two threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/supervisor/recovery/recovery_client.hpp"
#include "tally_agent/supervisor/recovery/recovery_command_client.hpp"
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"
#include "tally_agent/supervisor/recovery/recovery_link.hpp"

namespace tally_agent::recovery {

struct RecoveryRunnerOptions {
  std::filesystem::path data_dir;
  std::string base_url;  // trimmed, trailing "/" removed by the link
  std::string device_id;
  std::string agent_id;
  std::string firm_token;  // trimmed; a blank one sends no firm header
  Clocks clocks;
};

class RecoveryRunner {
 public:
  // Never fails: without a recovery identity (logged as "SUPERVISOR: recovery identity
  // unavailable: %s") or without a base URL the runner has neither hook and does nothing.
  explicit RecoveryRunner(RecoveryRunnerOptions options);

  bool signs_heartbeats() const { return heartbeat_.has_value(); }
  bool polls_commands() const { return poller_.has_value(); }
  const std::shared_ptr<RecoveryIdentity>& identity() const { return identity_; }

  // Nothing when the signed heartbeat was delivered, else why not ("signed heartbeat
  // status=401", or "signed heartbeat not configured"), after which the supervisor sends its
  // unsigned heartbeat. The shape of the supervisor's SignedHeartbeatSender.
  std::optional<std::string> send_heartbeat(const nlohmann::ordered_json& record);
  // One signed poll, at most one command run and answered. Never throws.
  void poll_commands(PollContext& context);

  struct TickReport {
    std::optional<std::string> heartbeat_error;  // nothing: delivered
    bool polled = false;
  };
  // The signed heartbeat, then the command poll.
  TickReport tick(const nlohmann::ordered_json& heartbeat_record, PollContext& context);

 private:
  std::shared_ptr<RecoveryLink> link_;
  std::shared_ptr<RecoveryIdentity> identity_;
  std::optional<HeartbeatHook> heartbeat_;
  std::optional<CommandPollHook> poller_;
};

}  // namespace tally_agent::recovery
