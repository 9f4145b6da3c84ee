/*
 * Keeps two small facts per company and voucher type in the database's sync state: the change
 * counter noted at a backfill's start, and the tag of an open repair. The counter is stored as
 * JSON with its range and is handed back only for that same range. The repair tag is plain text,
 * and an empty one means closed. Each call goes to the database.
 */
#include "tally_agent/sync/voucher_sync_type_state.hpp"

#include <chrono>

#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/random_id.hpp"

namespace tally_agent {

namespace {

// Company and type joined by U+001F, which neither name can hold in a Tally answer.
std::string key_of(std::string_view what, const std::string& company, const std::string& voucher_type) {
  // The separator keeps pairs apart that would otherwise join to the same text, such as "AB" with
  // "C" and "A" with "BC".
  return std::string(what) + '\x1f' + company + '\x1f' + voucher_type;
}

// Both texts are part of stored keys; changing one makes the records already saved under it
// unreachable.
constexpr std::string_view kBackfillStart = "voucher_backfill_start";
constexpr std::string_view kRepair = "voucher_repair";

}  // namespace

std::optional<std::int64_t> VoucherTypeState::backfill_start_counter(const std::string& company,
                                                                     const std::string& voucher_type,
                                                                     const BackfillRange& range) {
  const auto stored = db_.get_sync_state(key_of(kBackfillStart, company, voucher_type));
  if (!stored) return std::nullopt;
  const auto doc = parse_json(*stored);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto text = [&](const char* key) {
    const auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A missing or non-integer value becomes nullopt, which compares unequal to any window_days and
  // so rejects the record.
  const auto number = [&](const char* key) -> std::optional<std::int64_t> {
    const auto it = doc->find(key);
    if (it == doc->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  // A counter counts only for the sweep it was taken for: saved with 7-day windows and asked for
  // with 14, it yields nullopt.
  if (text("range_start") != range.start || text("range_end") != range.end ||
      number("window_days") != range.window_days) {
    return std::nullopt;
  }
  const auto counter = number("counter");
  // Also covers a counter saved as null; 0 and negative values are no usable bound.
  if (!counter || *counter <= 0) return std::nullopt;
  return counter;
}

// One record per company and type: saving replaces the earlier range, and saving without a counter
// erases the earlier counter.
void VoucherTypeState::save_backfill_start_counter(const std::string& company, const std::string& voucher_type,
                                                   const BackfillRange& range, std::optional<std::int64_t> counter) {
  const nlohmann::ordered_json value = {{"range_start", range.start},
                                        {"range_end", range.end},
                                        {"window_days", range.window_days},
                                        {"counter", json_text::or_null(counter)}};
  db_.set_sync_state(key_of(kBackfillStart, company, voucher_type), json_text::compact(value));
}

std::optional<std::string> VoucherTypeState::repair_tag(const std::string& company, const std::string& voucher_type) {
  auto tag = db_.get_sync_state(key_of(kRepair, company, voucher_type));
  if (!tag || tag->empty()) return std::nullopt;
  return tag;
}

// Replaces any tag already open. The fallback's leading "t" is not a hex digit, so it cannot equal
// a random tag.
std::string VoucherTypeState::open_repair(const std::string& company, const std::string& voucher_type) {
  // Only new keys matter: without randomness, the moment of the repair still makes one.
  const std::string tag = random_hex(16).value_or(
      "t" + std::to_string(static_cast<long long>(
                std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count())));
  db_.set_sync_state(key_of(kRepair, company, voucher_type), tag);
  return tag;
}

void VoucherTypeState::close_repair(const std::string& company, const std::string& voucher_type) {
  // Writes only if a tag is open, so types never repaired get no entry. The empty text is what
  // repair_tag reads as none.
  if (repair_tag(company, voucher_type)) db_.set_sync_state(key_of(kRepair, company, voucher_type), "");
}

}  // namespace tally_agent
