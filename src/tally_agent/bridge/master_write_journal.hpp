// The master side of the command journal contract: the master operations and their outcomes
// (all "MASTER_" so that none shares a code with a voucher outcome), the canonical text that
// master keys and read-backs compare with, the master idempotency key and its retry rule.
// Pure and thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent::master_write_journal {

inline constexpr std::array<std::string_view, 5> MASTER_WRITE_OPERATIONS = {
    "CREATE_LEDGER", "ALTER_LEDGER", "CREATE_GROUP", "CREATE_STOCK_ITEM", "CREATE_UNIT"};
bool is_master_write_operation(std::string_view operation_type);

inline constexpr std::string_view MASTER_CONFIRMED = "MASTER_CONFIRMED";
inline constexpr std::string_view MASTER_ALREADY_MATCHED = "MASTER_ALREADY_MATCHED";
inline constexpr std::string_view MASTER_CONFLICT = "MASTER_CONFLICT";
inline constexpr std::string_view MASTER_NEEDS_REVIEW = "MASTER_NEEDS_REVIEW";
inline constexpr std::string_view MASTER_WRITE_UNKNOWN = "MASTER_WRITE_UNKNOWN";
inline constexpr std::string_view MASTER_ABSENT_SAFE_TO_RETRY = "MASTER_ABSENT_SAFE_TO_RETRY";
inline constexpr std::string_view MASTER_IDENTITY_DRIFT = "MASTER_IDENTITY_DRIFT";
inline constexpr std::string_view MASTER_PRECONDITION_FAILED = "MASTER_PRECONDITION_FAILED";
inline constexpr std::string_view MASTER_PAYLOAD_MISMATCH = "MASTER_PAYLOAD_MISMATCH";

// The value as text (empty for null, zero, false and empty values), trimmed, fully
// case-folded (the sharp s folds to "ss") and with every white-space run made one blank.
std::string canonical_text(const nlohmann::ordered_json& value);
std::string canonical_text(std::string_view text);

std::string canonical_json(const nlohmann::ordered_json& value);
std::string payload_hash(const nlohmann::ordered_json& value);

// SHA-256 (64 lower-case hex digits) of the canonical texts of company, operation, master
// type and name and the desired-state hash, joined by "|".
std::string build_master_idempotency_key(std::string_view company_fingerprint, std::string_view operation_type,
                                         std::string_view target_type, std::string_view target_name,
                                         std::string_view desired_state_hash);

// True only for MASTER_ABSENT_SAFE_TO_RETRY, MASTER_IDENTITY_DRIFT and MASTER_ALREADY_MATCHED.
bool may_retry_master(std::optional<std::string_view> outcome_code);

}  // namespace tally_agent::master_write_journal
