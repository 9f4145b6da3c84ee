// The administrator commands: pause and resume all Tally-lane work, force the adaptive circuit
// open or close it, quarantine a journal row or release it, and collect the diagnostic bundle.
// They never send a Tally request; each state change logs the acting administrator. Owned by
// the bridge, which outlives it; every handler is thread-safe (the bridge's pause lock, the
// circuit's lock and the store's lock serialise what they change).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

class PlatformBridge;

struct DiagnosticRequest {
  std::optional<std::string> target_dir;
  std::optional<std::string> generated_at;
  std::optional<std::vector<std::string>> log_lines;
};

class AdminCommands {
 public:
  using Json = nlohmann::ordered_json;
  // `health_snapshot` answers the bridge's health snapshot for the bundle.
  AdminCommands(PlatformBridge& bridge, std::function<Json()> health_snapshot);

  // Adds the seven handlers to the bridge's dispatcher table.
  void register_handlers();

  CommandResult pause_tally_work(const Json& payload);
  CommandResult resume_tally_work(const Json& payload);
  CommandResult open_circuit(const Json& payload);
  CommandResult reset_circuit(const Json& payload);
  CommandResult quarantine_command(const Json& payload);
  CommandResult release_quarantined_command(const Json& payload);
  CommandResult collect_diagnostics(const Json& payload);
  // The bundle: built, scanned, and written into diagnostics/<leaf> of the data directory
  // when a folder is asked for. Read-only towards the journal and Tally.
  CommandResult collect_diagnostic_bundle(const DiagnosticRequest& request);

 private:
  Json unresolved_rows() const;
  Json quarantined_rows() const;
  Json safe_config() const;

  PlatformBridge& bridge_;
  std::function<Json()> health_snapshot_;
};

}  // namespace tally_agent
