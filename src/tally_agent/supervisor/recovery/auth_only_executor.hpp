// The credential-only repair's executor: the order of its steps (posting protection, reissue,
// swap, controlled restart, verification) and the outcome of each, every step recorded in the
// repair journal so an interrupted repair resumes where it stopped. It calls no system service
// itself: every side effect goes through ExecutorDeps. Runs on the supervisor's one thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/recovery/repair_journal.hpp"

namespace tally_agent::recovery {

namespace repair_outcomes {
inline constexpr std::string_view SUCCEEDED = "SUCCEEDED";
inline constexpr std::string_view BLOCKED_RECOVERY_UNTRUSTED = "BLOCKED_RECOVERY_UNTRUSTED";
inline constexpr std::string_view BLOCKED_PAIRING_DAMAGED = "BLOCKED_PAIRING_DAMAGED";
inline constexpr std::string_view BLOCKED_CONFIG_DAMAGED = "BLOCKED_CONFIG_DAMAGED";
inline constexpr std::string_view BLOCKED_PENDING_WRITE = "BLOCKED_PENDING_WRITE";
inline constexpr std::string_view BLOCKED_NOT_NEEDED = "BLOCKED_NOT_NEEDED";
inline constexpr std::string_view PARTIAL_REISSUE_FAILED = "PARTIAL_REISSUE_FAILED";
inline constexpr std::string_view PARTIAL_WRITE_FAILED = "PARTIAL_WRITE_FAILED";
inline constexpr std::string_view PARTIAL_RESTART_FAILED = "PARTIAL_RESTART_FAILED";
inline constexpr std::string_view PARTIAL_VERIFICATION = "PARTIAL_VERIFICATION";
inline constexpr std::string_view PARTIAL_EXCEPTION = "PARTIAL_EXCEPTION";
}  // namespace repair_outcomes

struct Eligibility {
  bool recovery_valid = false;
  bool operational_credential_invalid = false;
  bool pairing_valid = false;
  bool configuration_valid = false;
  bool pending_write = false;
};

// Nothing when the repair may run, else the first BLOCKED_ code that applies.
std::optional<std::string> check_eligibility(const Eligibility& eligibility);

// The swap's answer as the executor sees it: done, or the kind of the failure.
struct CredentialSwapOutcome {
  bool ok = false;
  std::string error_kind;
};

struct ExecutorDeps {
  std::function<void()> enter_safe_mode;
  std::function<void()> exit_safe_mode;
  std::function<nlohmann::json()> request_reissue;
  // Takes the new token straight from the reissue answer; it is never stored elsewhere.
  std::function<CredentialSwapOutcome(const std::string& token)> activate_credential;
  std::function<bool()> restart_connector;
  // The verdict object ({ok, device_id, freshness_age_s, ...}), or nothing.
  std::function<std::optional<nlohmann::json>()> verify_recovered;
};

// {repair_id, status} and, on success, `device_id` and `freshness_age_s` of the verdict. A
// repair id whose record already ended answers its terminal status (with `already_ended`
// true) and acts no further; a failure inside a phase is recorded PARTIAL with the phase, so
// a resumed run retries that phase (a failed reissue or swap asks for a fresh token again).
nlohmann::ordered_json run_auth_only_repair(const std::string& repair_id, const std::string& command_id,
                                            RepairJournal& journal, const Eligibility& eligibility,
                                            const ExecutorDeps& deps);

}  // namespace tally_agent::recovery
