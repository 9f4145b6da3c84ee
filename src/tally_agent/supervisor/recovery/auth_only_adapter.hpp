// The live side of the credential-only repair: the executor's dependencies bound to the real
// actions - the signed reissue and the atomic swap into `identity.json`, the supervisor's own
// controlled repair restart, the freshness beacon as proof that the restarted connector's
// command loop turns, and the cloud's verdict on the repair. Posting protection is a flag and a
// log line only. Built per repair on the supervisor's one thread; not for use from two threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/recovery/auth_only_executor.hpp"
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"
#include "tally_agent/supervisor/recovery/recovery_link.hpp"

namespace tally_agent::recovery {

inline constexpr double RECOVERY_FRESH_MAX_S = 90;
inline constexpr double VERIFY_TIMEOUT_S = 60;
inline constexpr double VERIFY_POLL_S = 3;
// Looks per verification side: 60 / 3, at least one.
inline constexpr int VERIFY_LOOKS = VERIFY_TIMEOUT_S / VERIFY_POLL_S >= 1 ? int(VERIFY_TIMEOUT_S / VERIFY_POLL_S) : 1;

inline constexpr std::string_view POSTING_PROTECTION = "NOT_ENFORCED_TEST_STUB";

// What the adapter keeps between its calls within one repair.
struct AdapterState {
  bool protection_active = false;
  // The beacon read just before the controlled restart (nothing when it could not be read).
  std::optional<nlohmann::json> baseline_beacon;
};

// The cloud's verdict on a repair id (request_backend_verification over the link).
using CloudVerifier = std::function<nlohmann::json(const std::string& repair_id)>;
// The supervisor's controlled repair restart: its answer map for the repair id.
using RepairRestart = std::function<nlohmann::json(const std::string& repair_id)>;

struct LiveDeps {
  ExecutorDeps deps;
  std::shared_ptr<AdapterState> state;
};

struct LiveDepsInputs {
  std::shared_ptr<RecoveryLink> link;
  std::shared_ptr<RecoveryIdentity> identity;
  std::filesystem::path identity_path;
  std::filesystem::path freshness_file;
  std::string device_id;
  std::string reason_code;
  std::string repair_id;
  RepairRestart restart;
  std::optional<CloudVerifier> verifier;
  // Pauses between looks; default: the link's sleeper.
  std::function<void(double seconds)> sleep;
};

LiveDeps build_live_deps(LiveDepsInputs inputs);

// Whether the beacon `look` shows the command loop moved since `baseline`: always without a
// baseline counter; by a counter of at least 1 when `look` was written by another process
// generation (every new connector counts from 1 again); else by a higher counter.
bool loop_moved_since(const std::optional<nlohmann::json>& baseline, const nlohmann::json& look);

}  // namespace tally_agent::recovery
