// What a voucher sync run covers: its date range (the cloud's period, else Tally's, else the
// last 180 days), the company's voucher types, Tally's per-type counts where they can skip
// empty types, and watermarks seeded from the cloud for a store that lost its own.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <set>
#include <stdexcept>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/voucher_sync.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

constexpr const char* kStandardTypes[] = {"Contra",  "Credit Note", "Debit Note", "Journal",
                                          "Payment", "Purchase",    "Receipt",    "Sales"};

// Gives an empty text for a non-object, a missing member or a member that is no string, so callers
// test for empty alone. The contains check must come before the const operator[], which may not be
// used with a missing key.
std::string text_member(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
  return object[key].get<std::string>();
}

std::optional<std::int64_t> whole_number(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound of 9e18 lies just under the 64-bit limit of about 9.22e18, so the cast cannot
    // overflow. 42.0 gives 42, while 42.5, negative floats and NaN give nothing.
    if (d == std::floor(d) && d >= 0 && d < 9e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> VoucherSync::voucher_type_names(const std::string& company) {
  std::vector<std::string> names;
  try {
    std::set<std::string> seen;
    for (const auto& record : masters_.get_voucher_types(company)) {
      const std::string name = trim_text(text_member(record, "name"));
      // Names that fold to the same text are one type; the first spelling met is kept and later
      // ones are dropped.
      if (name.empty() || !seen.insert(fold_name(name)).second) continue;
      names.push_back(name);
    }
  } catch (const std::exception& e) {
    logger().warning("VoucherSync: Could not fetch voucher types for %s: %s", company, e.what());
    // A list cut short by the failure would pass for the company's full set, so it is dropped and
    // the standard types take over below.
    names.clear();
  }
  if (names.empty()) names.assign(std::begin(kStandardTypes), std::end(kStandardTypes));
  return names;
}

// Settles the range in three steps: Tally's period is read and checked, the cloud's period is
// weighed against it, and the last days up to today serve when neither gives a usable range. The
// choice and both periods also go into the diagnostic. A failed Tally read is no obstacle, because
// the cloud's period can still decide.
SyncRange VoucherSync::initial_backfill_range(const std::string& company) {
  using std::chrono::sys_days;
  const auto today_date = *parse_sync_date(today());
  const std::string fallback_from = add_days(today_date, -FALLBACK_DAYS);
  const std::string fallback_to = iso_date(today_date);

  PeriodBounds tally_period;
  try {
    const auto caps = companies_.fetch_company_caps(company, true);
    // The throw lands in the catch below, so a missing answer is handled like a failed request:
    // logged, with Tally's period left absent.
    if (!caps) throw std::runtime_error("Tally gave no capabilities for the company");
    // Part of the identity the self-audit proves unchanged before the cloud may remove rows.
    if (const std::string books_from = text_member(*caps, "books_from"); !books_from.empty()) run_books_from_ = books_from;
    const nlohmann::ordered_json period = caps->contains("period") ? (*caps)["period"] : nlohmann::ordered_json();
    const auto from = parse_sync_date(text_member(period, "from"));
    if (from) {
      // A period without a readable end runs to today. One that starts after its end is ignored,
      // which leaves tally_period absent.
      const auto to = parse_sync_date(text_member(period, "to")).value_or(today_date);
      if (sys_days(*from) <= sys_days(to)) tally_period = {iso_date(*from), iso_date(to)};
    }
  } catch (const std::exception& e) {
    logger().warning("VoucherSync: Could not resolve Tally period for initial backfill: %s", e.what());
  }

  const PeriodBounds backend = backend_period();
  const PeriodResolution resolved = resolve_voucher_sync_period(backend, tally_period);
  const auto from = parse_sync_date(resolved.from_date.value_or(""));
  const auto to = parse_sync_date(resolved.to_date.value_or(""));
  // The resolver compares texts and does not prove them to be dates, so the bounds are parsed and
  // ordered here. This also brings them to one form: 20240401 leaves as 2024-04-01.
  if (from && to && sys_days(*from) <= sys_days(*to)) {
    update_diagnostic({{"period_source", resolved.source},
                       {"period_mismatch", resolved.period_mismatch},
                       {"backend_period", resolved.backend_period.to_json()},
                       {"tally_period", resolved.tally_period.to_json()},
                       {"voucher_window", resolved.voucher_window.to_json()}});
    return {iso_date(*from), iso_date(*to), resolved.source};
  }
  update_diagnostic({{"period_source", "fallback_last_180_days"},
                     {"period_mismatch", false},
                     {"backend_period", resolved.backend_period.to_json()},
                     {"tally_period", resolved.tally_period.to_json()},
                     {"voucher_window", PeriodBounds{fallback_from, fallback_to}.to_json()}});
  return {fallback_from, fallback_to, "fallback_last_180_days"};
}

// Says whether counting by type can pay off: there must be enough types, and at least one with
// neither a watermark nor a recent empty mark. When every type has one or the other, a count would
// not spare a first read.
bool VoucherSync::count_plan_needed(const std::string& company, const std::vector<std::string>& types) {
  int min_types = config_.voucher_sync_count_plan_min_types;
  // Zero means the default of 8, and a negative setting becomes 1, so -3 lets a single type
  // qualify.
  if (min_types == 0) min_types = 8;
  min_types = std::max(1, min_types);
  if (static_cast<int>(types.size()) < min_types) return false;
  try {
    const double now = clocks_.wall->now();
    for (const auto& type : types) {
      const auto mark = db_.get_voucher_watermark(company, type);
      // A stored watermark with alter id 0 or none is treated like no watermark: the type still
      // awaits its first read.
      if (mark && mark->integer("last_alter_id").value_or(0) != 0) continue;
      const auto empty_at = empty_markers_.marked_at(company, type);
      if (empty_at && now - *empty_at < EMPTY_BACKFILL_COOLDOWN_S) continue;
      return true;
    }
    return false;
  } catch (const std::exception&) {
    // When the marks cannot be read the answer is yes, since a needless count costs requests but
    // leaves no type out.
    return true;
  }
}

// Gives the counts by folded type name, or nothing when they are not known to be complete. Callers
// must keep the two apart: a type absent from a returned map was counted as having no vouchers,
// while no map at all proves nothing about any type.
std::optional<std::map<std::string, std::int64_t>> VoucherSync::trusted_count_plan(const std::string& company,
                                                                                   const SyncRange& range) {
  std::optional<std::int64_t> counter;
  try {
    // The counter must be read before the count. A voucher entered while the count runs then
    // raises the counter above the stored one, and the next run counts again; read afterwards, it
    // would hide that voucher behind a matching counter.
    counter = vouchers_.get_voucher_alter_id(company);
    if (!counter) logger().info("VoucherSync: voucher change counter unavailable (%s) - counting", "no answer");
  } catch (const std::exception& e) {
    logger().info("VoucherSync: voucher change counter unavailable (%s) - counting", e.what());
  }
  const auto key = std::make_tuple(company, range.start, range.end);
  const double now = clocks_.monotonic->now();
  TypeCountResult plan;
  bool reused = false;
  if (counter) {
    const auto it = count_plans_.find(key);
    // A plan is reused for the same company and range while the counter is equal and the plan is
    // young enough. With 5120 stored and 5121 read now, the count is made again.
    if (it != count_plans_.end() && it->second.counter == counter && now - it->second.at < COUNT_PLAN_MAX_AGE_S) {
      plan = it->second.plan;
      reused = true;
      logger().info("VoucherSync: no voucher changed in Tally since the last complete count (change counter %s) - count "
                    "plan reused, no count requests company=%s",
                    *counter, company);
    }
  }
  with_progress([&](nlohmann::ordered_json& p) { p["count_plan_reused"] = reused; });
  if (!reused) {
    try {
      plan = vouchers_.count_vouchers_by_type(company, range.start, range.end);
    } catch (const std::exception& e) {
      count_plans_.erase(key);
      with_progress([](nlohmann::ordered_json& p) { p["count_plan_trusted"] = false; });
      logger().warning("VoucherSync: count plan failed company=%s err=%s — using safe per-type reads", company,
                       e.what());
      return std::nullopt;
    }
    // Without a counter nothing could later show that the plan is still valid, and an incomplete
    // count must not be served again as a complete one. In both cases an older entry for this key
    // is removed as well.
    if (counter && plan.read_complete) {
      count_plans_[key] = CountPlanEntry{counter, now, plan};
    } else {
      count_plans_.erase(key);
    }
  }
  if (!plan.read_complete) {
    with_progress([](nlohmann::ordered_json& p) { p["count_plan_trusted"] = false; });
    logger().warning("VoucherSync: count plan incomplete company=%s — using safe per-type reads", company);
    return std::nullopt;
  }
  // Names that fold to one text count together.
  std::map<std::string, std::int64_t> counts;
  for (const auto& [name, count] : plan.counts) {
    const std::string folded = fold_name(name);
    // A negative count adds zero, so it cannot eat into another spelling of the same type: 5 and
    // -1 under one folded name stay 5.
    if (!folded.empty()) counts[folded] += std::max<std::int64_t>(0, count);
  }
  with_progress([&](nlohmann::ordered_json& p) {
    p["count_plan_trusted"] = true;
    p["estimated_total"] = std::max<std::int64_t>(0, plan.total);
  });
  logger().info("VoucherSync: trusted minimal-field count plan company=%s types=%s total=%s", company, counts.size(),
                plan.total);
  return counts;
}

// Lets a store without watermarks resume from the highest alter ids the cloud reports by type. A
// failure is logged and the run goes on with the ordinary backfill.
void VoucherSync::seed_cloud_watermarks(const std::string& company, const SyncRange& range) {
  try {
    // A single watermark of this company is enough to skip seeding, so progress recorded here is
    // not overwritten by the cloud's figures.
    if (!db_.get_all_voucher_watermarks(company).empty()) return;
    const CloudCall call = cloud_.fetch_cloud_watermarks(company);
    if (call.failed()) throw std::runtime_error(call.error);
    if (!call.answer || !call.answer->is_object()) return;
    int seeded = 0;
    const std::string date = today();
    for (auto it = call.answer->begin(); it != call.answer->end(); ++it) {
      if (!it.value().is_object() || !it.value().contains("max_alter_id")) continue;
      const auto alter_id = whole_number(it.value()["max_alter_id"]);
      // Alter id 0 would stand for no progress, so such a type is left to its backfill.
      if (!alter_id || *alter_id <= 0 || it.key().empty()) continue;
      db_.set_voucher_watermark(company, it.key(), date, *alter_id);
      // The completeness marker goes with the watermark. With the marker at the range start,
      // plan_history_backfill finds no gap; without it the whole range would count as not yet
      // uploaded and be read again.
      db_.set_voucher_backfill_from(company, it.key(), range.start);
      ++seeded;
    }
    if (seeded > 0) {
      logger().warning("VoucherSync: seeded %d watermarks from cloud → incremental resume (no full re-backfill) company=%s",
                       seeded, company);
    }
  } catch (const std::exception& e) {
    logger().warning("VoucherSync: cloud watermark seed failed (falling back to backfill): %s", e.what());
  }
}

}  // namespace tally_agent
