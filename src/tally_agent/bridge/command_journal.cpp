/*
 * Holds the pure rules of the write journal: which states are unresolved, how a payload is hashed,
 * how a post's key is formed and when a retry is allowed. The feature tests build on one another,
 * so reconciliation and the outbox are off whenever their journal is off.
 */
#include "tally_agent/bridge/command_journal.hpp"

#include <algorithm>

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/common/digest.hpp"

namespace tally_agent::command_journal {

bool is_unresolved(std::string_view state) {
  return std::find(UNRESOLVED_STATES.begin(), UNRESOLVED_STATES.end(), state) != UNRESOLVED_STATES.end();
}

std::string canonical_json(const nlohmann::ordered_json& value) { return json_text::canonical(value); }

// Hashing the canonical form makes member order irrelevant: {"b":1,"a":2} and {"a":2,"b":1} give
// the same hash.
std::string canonical_payload_hash(const nlohmann::ordered_json& value) { return sha256_hex(canonical_json(value)); }

std::string build_post_idempotency_key(std::string_view company_fingerprint, std::string_view source_id,
                                       std::string_view payload_hash) {
  // The same company, source and payload always give the same key; changing any payload value
  // changes the hash and so the key.
  const std::string company = company_fingerprint.empty() ? std::string("unknown") : std::string(company_fingerprint);
  return "post_voucher:" + company + ":" + std::string(source_id) + ":" + std::string(payload_hash);
}

bool may_retry(std::optional<std::string_view> outcome_code) {
  // A missing outcome is not retried, and neither is an unknown one, since the write may have
  // reached Tally.
  return outcome_code && (*outcome_code == FAILED_SAFE_TO_RETRY || *outcome_code == IDENTITY_DRIFT_PRE_WRITE);
}

bool post_journal_enabled(const Config* config, bool has_store) {
  return has_store && feature_enabled(config, "durable_post_journal_enabled");
}

bool post_reconciliation_enabled(const Config* config, bool has_store) {
  return post_journal_enabled(config, has_store) && feature_enabled(config, "durable_post_reconciliation_enabled");
}

bool post_outbox_enabled(const Config* config, bool has_store) {
  return post_journal_enabled(config, has_store) && feature_enabled(config, "durable_post_outbox_enabled");
}

bool master_journal_enabled(const Config* config, bool has_store) {
  return has_store && feature_enabled(config, "durable_master_journal_enabled");
}

bool master_reconciliation_enabled(const Config* config, bool has_store) {
  return master_journal_enabled(config, has_store) && feature_enabled(config, "durable_master_reconciliation_enabled");
}

bool voucher_readback_enabled(const Config* config) {
  // Needs no store, unlike the journal switches.
  return feature_enabled(config, "authoritative_voucher_readback_enabled");
}

bool master_readback_enabled(const Config* config) {
  return feature_enabled(config, "authoritative_master_readback_enabled");
}

}  // namespace tally_agent::command_journal
