// The command journal contract: the operation types, states and voucher outcomes of a write
// intent, the canonical JSON and payload hash, the post idempotency key, the retry rule, and
// the switches that turn the journaled paths on. The rules are pure; the rows live in the
// store (Database). Thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/store/db.hpp"

namespace tally_agent {

struct Config;

namespace command_journal {

inline constexpr std::string_view OP_POST_VOUCHER = "POST_VOUCHER";

// The rows that may have reached Tally; only reconciliation settles them.
inline constexpr std::array<std::string_view, 4> UNRESOLVED_STATES = {
    journal_state::kDispatched, journal_state::kResponseReceived, journal_state::kVerifying,
    journal_state::kOutcomeUnknown};
bool is_unresolved(std::string_view state);

// Voucher outcomes.
inline constexpr std::string_view POSTED_CONFIRMED = "POSTED_CONFIRMED";
inline constexpr std::string_view POSTED_NEEDS_REVIEW = "POSTED_NEEDS_REVIEW";
inline constexpr std::string_view FAILED_SAFE_TO_RETRY = "FAILED_SAFE_TO_RETRY";
inline constexpr std::string_view POST_OUTCOME_UNKNOWN = "POST_OUTCOME_UNKNOWN";
inline constexpr std::string_view IDENTITY_DRIFT_PRE_WRITE = "IDENTITY_DRIFT_PRE_WRITE";
inline constexpr std::string_view PAYLOAD_HASH_MISMATCH = "PAYLOAD_HASH_MISMATCH";
inline constexpr std::string_view TALLY_REJECTED = "TALLY_REJECTED";

// Keys sorted at every level, "," and ":" without blanks, non-ASCII kept.
std::string canonical_json(const nlohmann::ordered_json& value);
// 64 lower-case hex digits: SHA-256 of the canonical JSON's UTF-8 bytes.
std::string canonical_payload_hash(const nlohmann::ordered_json& value);
// "post_voucher:<company>:<source id>:<payload hash>"; an empty company is "unknown".
std::string build_post_idempotency_key(std::string_view company_fingerprint, std::string_view source_id,
                                       std::string_view payload_hash);
// True only for FAILED_SAFE_TO_RETRY and IDENTITY_DRIFT_PRE_WRITE.
bool may_retry(std::optional<std::string_view> outcome_code);

// The switches, read afresh at every call (environment first, then the settings field). The
// journals also need a store given to the bridge.
bool post_journal_enabled(const Config* config, bool has_store);
bool post_reconciliation_enabled(const Config* config, bool has_store);
bool post_outbox_enabled(const Config* config, bool has_store);
bool master_journal_enabled(const Config* config, bool has_store);
bool master_reconciliation_enabled(const Config* config, bool has_store);
bool voucher_readback_enabled(const Config* config);
bool master_readback_enabled(const Config* config);

}  // namespace command_journal
}  // namespace tally_agent
