/*
 * Turns master values into one comparable text form and builds on it the journal's idempotency key
 * and retry rule. A JSON value first becomes plain text, then is folded and its white space
 * collapsed, so spellings that differ in case or spacing compare equal. Hashes are taken over
 * canonical JSON, and the key joins the canonical texts with such a hash before hashing once more.
 * The functions keep no state between calls.
 */
#include "tally_agent/bridge/master_write_journal.hpp"

#include <algorithm>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent::master_write_journal {

namespace {

// The text form a value compares by; "empty" values (null, false, zero, "", [], {}) give "".
std::string value_text(const nlohmann::ordered_json& value) {
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "True" : "";
  // Zero gives empty text like null and false do, so a field sent as 0 compares equal to one left
  // out; 5 gives "5" and true gives "True".
  if (value.is_number()) {
    if (value.get<double>() == 0) return {};
    if (value.is_number_float()) return json_text::number(value.get<double>());
    return value.dump();
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.empty()) return {};
  return json_text::spaced(value);
}

}  // namespace

bool is_master_write_operation(std::string_view operation_type) {
  return std::find(MASTER_WRITE_OPERATIONS.begin(), MASTER_WRITE_OPERATIONS.end(), operation_type) !=
         MASTER_WRITE_OPERATIONS.end();
}

std::string canonical_text(std::string_view text) { return collapse_white_space(fold_name(text)); }

// The explicit string_view selects the text overload; a bare std::string converts to JSON as well
// and would make the call ambiguous.
std::string canonical_text(const nlohmann::ordered_json& value) { return canonical_text(std::string_view(value_text(value))); }

std::string canonical_json(const nlohmann::ordered_json& value) { return json_text::canonical(value); }

std::string payload_hash(const nlohmann::ordered_json& value) { return sha256_hex(canonical_json(value)); }

std::string build_master_idempotency_key(std::string_view company_fingerprint, std::string_view operation_type,
                                         std::string_view target_type, std::string_view target_name,
                                         std::string_view desired_state_hash) {
  // "Cash  Ledger" and "cash ledger" give the same key here, while the desired-state hash goes in
  // as it stands.
  const std::string joined = canonical_text(company_fingerprint) + "|" + canonical_text(operation_type) + "|" +
                             canonical_text(target_type) + "|" + canonical_text(target_name) + "|" +
                             std::string(desired_state_hash);
  return sha256_hex(joined);
}

// No outcome code means no retry, as does a code outside these three.
bool may_retry_master(std::optional<std::string_view> outcome_code) {
  return outcome_code && (*outcome_code == MASTER_ABSENT_SAFE_TO_RETRY || *outcome_code == MASTER_IDENTITY_DRIFT ||
                          *outcome_code == MASTER_ALREADY_MATCHED);
}

}  // namespace tally_agent::master_write_journal
