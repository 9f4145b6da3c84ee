/*
 * Counts hard failures per command key in memory and refuses a key for a cooldown once its count
 * reaches the threshold. The key comes from the command type and payload, is_quarantined answers
 * for it before a run, and record_result takes the outcome, counting poison failures and ignoring
 * everything else. Forgetting a key therefore takes a separate record_success call. A map holds
 * counts and deadlines while a linked list holds the eviction order, and both change together
 * under one mutex.
 */
#include "tally_agent/bridge/command_quarantine.hpp"

#include <algorithm>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/foundation/configuration.hpp"

namespace tally_agent {

namespace {

// Numbers and booleans become their JSON text, so an id sent as 42 and one sent as "42" give the
// same key. Null, arrays and objects give an empty string, which poison_key treats as an absent
// field.
std::string identity_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  return {};
}

long long whole_or(std::string_view name, long long fallback) {
  const env::WholeNumber n = env::whole_number(name);
  return n.value ? *n.value : fallback;
}

}  // namespace

nlohmann::ordered_json QuarantineSnapshot::to_json() const {
  return {{"enabled", enabled},
          {"tracked_keys", tracked_keys},
          {"quarantined_keys", quarantined_keys},
          {"total_quarantined", total_quarantined}};
}

const std::set<std::string, std::less<>>& POISON_FAILURE_CODES() {
  static const std::set<std::string, std::less<>> codes = {"COMMAND_ERROR", "COMMAND_HARD_TIMEOUT",
                                                           "COMMAND_EXECUTION_ERROR", "CREATE_LEDGER_EXECUTOR_ERROR",
                                                           "MASTER_CREATE_EXECUTOR_ERROR"};
  return codes;
}

const std::set<std::string, std::less<>>& DETERMINISTIC_FAILURE_CODES() {
  static const std::set<std::string, std::less<>> codes = {
      "INVALID_XML",         "MISSING_XML",           "MISSING_NAME",
      "MISSING_COMMAND_ID",  "JOURNAL_ROW_INVALID",   "UNSUPPORTED_COMMAND",
      "PAYLOAD_HASH_MISMATCH", "INVALID_MASTER_IDENTITY", "TALLY_INVALID_XML_RESPONSE",
      "MISSING_OR_UNSUPPORTED_MASTER_IDENTITY"};
  return codes;
}

bool poison_quarantine_enabled(const Config* config) { return feature_enabled(config, "poison_quarantine_enabled"); }

// The order of the field list decides: type "create" with an empty voucher_id and ledger_name
// "Rent" gives "create:Rent". Commands of one type without a usable identity all share the key
// "create:", so their failures add up together.
std::string poison_key(std::string_view command_type, const nlohmann::ordered_json& payload) {
  std::string key(command_type);
  key += ':';
  if (!payload.is_object()) return key;
  for (const char* field :
       {"voucher_id", "source_id", "batch_id", "ledger_name", "name", "item_name", "_connector_command_id"}) {
    const auto it = payload.find(field);
    if (it == payload.end()) continue;
    const std::string value = identity_text(*it);
    if (!value.empty()) return key + value;
  }
  return key;
}

bool is_poison_failure(const CommandResult& result) {
  if (result.success()) return false;
  const auto code = result.error_code();
  return code && POISON_FAILURE_CODES().count(*code) > 0;
}

bool is_deterministic_failure(std::string_view failure_code) {
  return DETERMINISTIC_FAILURE_CODES().count(failure_code) > 0;
}

// A missing code becomes an empty string, which is not in the set, and a missing count becomes 0.
// With the default threshold a count of 2 is not enough and 3 is.
bool should_quarantine(const DbRow& row, int threshold) {
  const std::string code = row.text("last_failure_code").value_or("");
  return is_deterministic_failure(code) && row.integer("failure_count").value_or(0) >= threshold;
}

PoisonQuarantine::PoisonQuarantine(int threshold, double cooldown_s, std::size_t max_keys,
                                   std::shared_ptr<const Config> config)
    : threshold_(std::max(1, threshold)),
      cooldown_s_(std::max(0.0, cooldown_s)),
      max_keys_(std::max(MIN_MAX_KEYS, max_keys)),
      config_(std::move(config)) {}

std::shared_ptr<PoisonQuarantine> PoisonQuarantine::from_env(std::shared_ptr<const Config> config) {
  // Clamped while still a long long, so the later cast to int cannot overflow.
  const long long threshold = std::clamp<long long>(whole_or("POISON_QUARANTINE_THRESHOLD", DEFAULT_THRESHOLD), 1,
                                                    1'000'000);
  const long long cooldown = whole_or("POISON_QUARANTINE_COOLDOWN_S", static_cast<long long>(DEFAULT_COOLDOWN_S));
  return std::make_shared<PoisonQuarantine>(static_cast<int>(threshold), static_cast<double>(cooldown),
                                            DEFAULT_MAX_KEYS, std::move(config));
}

bool PoisonQuarantine::enabled() const { return poison_quarantine_enabled(config_.get()); }

std::string PoisonQuarantine::key(std::string_view command_type, const nlohmann::ordered_json& payload) const {
  return poison_key(command_type, payload);
}

// The deadline is cleared but the count stays, so one more failure is enough to cool the key
// again. With threshold 3 and cooldown 300, a third failure at 1000 refuses the key until 1300; at
// 1300 it passes, and a fourth failure at 1310 refuses it until 1610.
bool PoisonQuarantine::is_quarantined(const std::string& key, double monotonic_now) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  Entry& entry = it->second;
  if (entry.until != 0 && monotonic_now < entry.until) return true;
  entry.until = 0;
  return false;
}

bool PoisonQuarantine::record_failure(const std::string& key, double monotonic_now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    order_.push_back(key);
    it = entries_.emplace(key, Entry{0, 0, std::prev(order_.end())}).first;
  } else {
    // Splicing moves the node without invalidating iterators, so the position stored in the entry
    // stays usable.
    order_.splice(order_.end(), order_, it->second.position);
  }
  Entry& entry = it->second;
  ++entry.count;
  const bool started = entry.count >= threshold_;
  // Each failure at or above the threshold sets a new deadline and adds to the total, so the total
  // counts cooldowns started, not distinct keys.
  if (started) {
    entry.until = monotonic_now + cooldown_s_;
    ++total_quarantined_;
  }
  evict_unlocked();
  return started;
}

void PoisonQuarantine::record_success(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // The list node goes first because its iterator lives in the map entry erased next.
  order_.erase(it->second.position);
  entries_.erase(it);
}

bool PoisonQuarantine::record_result(const std::string& key, const CommandResult& result, double monotonic_now) {
  if (!is_poison_failure(result)) return false;
  return record_failure(key, monotonic_now);
}

// The caller must hold mu_. A key that has just failed sits at the back and the limit is at least
// 16, so it is not the one dropped.
void PoisonQuarantine::evict_unlocked() {
  while (entries_.size() > max_keys_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

QuarantineSnapshot PoisonQuarantine::snapshot(bool enabled, std::optional<double> monotonic_now) const {
  std::lock_guard lock(mu_);
  // Without a time, now is 0 and every key with a deadline still set counts as quarantined, even
  // one whose cooldown has run out.
  const double now = monotonic_now.value_or(0);
  QuarantineSnapshot s;
  s.enabled = enabled;
  s.tracked_keys = entries_.size();
  s.quarantined_keys = static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [now](const auto& kv) { return kv.second.until != 0 && kv.second.until > now; }));
  s.total_quarantined = total_quarantined_;
  return s;
}

}  // namespace tally_agent
