// The connector's one verdict on its Tally context (contract version "1.3"): reachability,
// the open and the expected company, the period and its lock, features, posting proof and
// what the person should do next. Sent whole in every connector heartbeat; the health
// snapshot keeps its state. Pure functions of their inputs; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/service/tally_status_record.hpp"

namespace tally_agent {

struct Config;

inline constexpr std::string_view TRUTH_CONTRACT_VERSION = "1.3";

namespace truth_state {
inline constexpr std::string_view OFFLINE = "OFFLINE";
inline constexpr std::string_view CONNECTING = "CONNECTING";
inline constexpr std::string_view CONNECTED_NO_CONTEXT = "CONNECTED_NO_CONTEXT";
inline constexpr std::string_view CONTEXT_MISMATCH = "CONTEXT_MISMATCH";
inline constexpr std::string_view PERIOD_LOCKED = "PERIOD_LOCKED";
inline constexpr std::string_view CONTEXT_OK = "CONTEXT_OK";
inline constexpr std::string_view POSTING_BLOCKED = "POSTING_BLOCKED";
}  // namespace truth_state

// What the run knows of its start-up (all false when absent).
struct TruthStartup {
  bool startup_grace_active = false;
  bool context_resolved = false;
  bool initial_sync_complete = false;
};

// What the voucher sync reports; null members take the contract's defaults.
struct TruthSync {
  nlohmann::ordered_json status = nullptr;        // default "idle"
  nlohmann::ordered_json last_sync_at = nullptr;
  nlohmann::ordered_json last_error = nullptr;
  nlohmann::ordered_json progress = nullptr;      // may hold vouchers_synced, is_backfill
};

// The contract for the status record and the settings (company_policy, selected_company) at
// `now_epoch` (its updated_at). Start-up and sync input may be absent.
nlohmann::ordered_json build_heartbeat_truth(const TallyStatusRecord& status, const Config& settings,
                                             const std::optional<TruthStartup>& startup = std::nullopt,
                                             const std::optional<TruthSync>& sync = std::nullopt,
                                             double now_epoch = 0);

// "2024-04-01" -> "01-04-2024"; every value that is not such a text stays as it is.
nlohmann::ordered_json truth_display_date(const nlohmann::ordered_json& value);

}  // namespace tally_agent
