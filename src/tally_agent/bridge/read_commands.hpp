// The bridge's read commands: connection test, active company, status refresh, company
// fingerprint, ledger counts and lists, the cloud's raw Tally request (period guard and
// background deferral), and the master identity and detail compares (VERIFY_VOUCHER is the
// read-back engine's, wired by the bridge). None of them writes into Tally; each turns its own errors into a failed
// result with its code. Owned by the bridge, which outlives it; thread-safe as far as the
// Tally client and the cloud client are (both are).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

class CloudClient;
class PlatformBridge;

class ReadCommands {
 public:
  using Json = nlohmann::ordered_json;
  ReadCommands(PlatformBridge& bridge, std::shared_ptr<CloudClient> cloud);

  // Adds the handlers to the bridge's dispatcher table.
  void register_handlers();

  CommandResult test_connection();
  CommandResult fetch_active_company();
  CommandResult refresh_status();
  CommandResult fetch_fingerprint();
  CommandResult sync_masters();
  CommandResult fetch_ledger_masters();
  CommandResult fetch_tally_data(const Json& payload);
  CommandResult fetch_master_identity(const Json& payload);
  CommandResult fetch_master_detail(const Json& payload);

  static constexpr std::size_t MAX_LEDGER_RECORDS = 500;

 private:
  PlatformBridge& bridge_;
  std::shared_ptr<CloudClient> cloud_;
};

}  // namespace tally_agent
