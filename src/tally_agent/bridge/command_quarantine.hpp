// Poison quarantine: remembers, by a key of the command type and a payload identity, commands
// that keep ending in hard failures and refuses them for a cooldown, so one bad command cannot
// tie up Tally again and again. After the cooldown one trial gets through; a hard failure on
// trial cools the key again at once, a success forgets it. The key memory is bounded (least
// recently failing key dropped first). Also the rules of the durable variant, which
// quarantines a journal row whose failure is deterministic. Pure in-memory policy: no I/O, one
// lock held for every call's whole body. Thread-safe.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "tally_agent/bridge/bridge_extensions.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

struct Config;

// Hard failures that count toward a cooldown. Business refusals (company guard, needs-review,
// undetermined outcomes, conflicts) are in neither set.
const std::set<std::string, std::less<>>& POISON_FAILURE_CODES();
// Failures that repeat identically however often the same row is tried.
const std::set<std::string, std::less<>>& DETERMINISTIC_FAILURE_CODES();
inline constexpr int DETERMINISTIC_QUARANTINE_THRESHOLD = 3;

// POISON_QUARANTINE_ENABLED when set; the settings record declares no such field, so unset
// means off. Read at every call.
bool poison_quarantine_enabled(const Config* config);

// "<type>:<identity>": the first present, non-empty value of voucher_id, source_id, batch_id,
// ledger_name, name, item_name, _connector_command_id; nothing after the colon without one.
std::string poison_key(std::string_view command_type, const nlohmann::ordered_json& payload);
// A failed result whose error code is a poison failure code.
bool is_poison_failure(const CommandResult& result);
bool is_deterministic_failure(std::string_view failure_code);
// A journal row whose last failure code is deterministic and whose failure count reached
// `threshold`.
bool should_quarantine(const DbRow& row, int threshold = DETERMINISTIC_QUARANTINE_THRESHOLD);

class PoisonQuarantine : public PoisonQuarantinePolicy {
 public:
  static constexpr int DEFAULT_THRESHOLD = 3;
  static constexpr double DEFAULT_COOLDOWN_S = 300.0;
  static constexpr std::size_t DEFAULT_MAX_KEYS = 500;
  static constexpr std::size_t MIN_MAX_KEYS = 16;

  // Threshold below 1 becomes 1, max_keys below 16 becomes 16, a negative cooldown 0.
  explicit PoisonQuarantine(int threshold = DEFAULT_THRESHOLD, double cooldown_s = DEFAULT_COOLDOWN_S,
                            std::size_t max_keys = DEFAULT_MAX_KEYS, std::shared_ptr<const Config> config = nullptr);
  // Threshold from POISON_QUARANTINE_THRESHOLD (default 3) and cooldown from
  // POISON_QUARANTINE_COOLDOWN_S (whole seconds, default 300); unreadable values (a fraction
  // too) mean the default.
  static std::shared_ptr<PoisonQuarantine> from_env(std::shared_ptr<const Config> config = nullptr);

  bool enabled() const override;
  std::string key(std::string_view command_type, const nlohmann::ordered_json& payload) const override;
  // A key whose cooldown ran out is let through once (its count is kept).
  bool is_quarantined(const std::string& key, double monotonic_now) override;
  // True when this failure started a cooldown.
  bool record_failure(const std::string& key, double monotonic_now);
  void record_success(const std::string& key) override;
  bool record_result(const std::string& key, const CommandResult& result, double monotonic_now) override;
  QuarantineSnapshot snapshot(bool enabled, std::optional<double> monotonic_now) const override;

  int threshold() const { return threshold_; }
  double cooldown_s() const { return cooldown_s_; }
  std::size_t max_keys() const { return max_keys_; }

 private:
  struct Entry {
    int count = 0;
    double until = 0;  // monotonic; 0 when not cooling
    std::list<std::string>::iterator position;
  };
  void evict_unlocked();

  const int threshold_;
  const double cooldown_s_;
  const std::size_t max_keys_;
  std::shared_ptr<const Config> config_;
  mutable std::mutex mu_;
  std::list<std::string> order_;  // oldest last failure first
  std::unordered_map<std::string, Entry> entries_;
  long long total_quarantined_ = 0;
};

}  // namespace tally_agent
