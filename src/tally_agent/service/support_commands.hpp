// The support hooks the orchestrator lends the command bridge (resync masters or vouchers,
// forget the voucher sync's position, restart, collect a log window) and the two read-only
// verification callbacks it lends the cloud job lane. The hooks hold shared ownership of what
// they use, so a hook still running after its run was rebuilt touches nothing freed. Each
// hook is thread-safe as far as the components it calls are (store lock, trigger locks).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/bridge/platform_bridge.hpp"
#include "tally_agent/service/support_logs.hpp"
#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

class Database;

struct SupportCommandInputs {
  support_logs::LogLocations logs;
  std::shared_ptr<Database> db;                // absent: nothing to clear, 0 removed
  std::function<void()> force_master_sync;     // absent: resync_masters not wired
  std::function<void()> force_voucher_sync;    // absent: resync_vouchers and clear_watermark not wired
  // Asks the service for a restart (the service answers the command first, then stops
  // gracefully and exits for the relaunch); absent: restart not wired.
  std::function<void()> request_restart;
};

// The hook map by key (resync_masters, resync_vouchers, clear_watermark, restart,
// collect_logs); a hook whose component is absent is left out, so the bridge answers
// HANDLER_NOT_WIRED for it instead of pretending.
SupportHandlers make_support_handlers(SupportCommandInputs inputs);

// What the verification callbacks call: the active company (fast probe) and the voucher
// sync's fetch-and-submit operations; each answers the operation's outcome record.
struct VerificationInputs {
  std::function<std::optional<std::string>()> active_company;
  std::function<nlohmann::ordered_json(const std::string& company, const std::string& period_from,
                                       const std::string& period_to)>
      fetch_and_submit_verification;
  std::function<nlohmann::ordered_json(const std::string& company, const std::string& master_type)>
      fetch_and_submit_master_verification;
};

// Voucher statistics of the active company for the payload's period_from..period_to; never
// throws (MISSING_CONTEXT, FETCH_STATS_FAILED).
CommandResult run_fetch_verification(const VerificationInputs& inputs, const nlohmann::ordered_json& payload);
// The payload's master_type of the active company; never throws (MISSING_CONTEXT,
// FETCH_MASTER_FAILED).
CommandResult run_fetch_master_verification(const VerificationInputs& inputs, const nlohmann::ordered_json& payload);

}  // namespace tally_agent
