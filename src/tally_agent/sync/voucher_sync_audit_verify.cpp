// The read-only verification uploads the cloud's jobs ask of the voucher sync: Tally's voucher
// statistics of a period, the masters of one type in the comparison engine's shape, and the
// deep fields of one master. Each is reported submitted only when the cloud answered 200.
#include <exception>
#include <functional>
#include <map>
#include <vector>

#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/sync/master_shapes.hpp"
#include "tally_agent/sync/voucher_sync.hpp"
#include "tally_agent/sync/voucher_sync_dates.hpp"

namespace tally_agent {

namespace {

using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

ordered_json skipped(const char* reason) { return {{"skipped", true}, {"reason", reason}}; }

std::string http_status_text(int status) { return "HTTP " + std::to_string(status); }

// The answer's `key` for a log line, or nothing.
ordered_json answer_member(const CloudCall& call, const char* key) {
  if (!call.answer || !call.answer->is_object() || !call.answer->contains(key)) return nullptr;
  return (*call.answer)[key];
}

// A read that throws counts as 0, the same as an empty list, so one failing master type does not
// hold back the statistics. A 0 in master_counts therefore does not prove that Tally has no such
// masters.
std::size_t rows_or_zero(const std::function<std::vector<MasterRecord>()>& read) {
  try {
    return read().size();
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// The count over the whole period is the part that must succeed; without it nothing is sent. The
// monthly split and the master counts are best effort, and gaps in them do not stop the upload.
ordered_json VoucherSync::fetch_and_submit_verification(const std::string& company, const std::string& period_from,
                                                        const std::string& period_to) {
  TypeCountResult counts;
  try {
    counts = vouchers_.count_vouchers_by_type(company, period_from, period_to);
  } catch (...) {
    logger().warning("VERIFY_FETCH skipped (type count failed) company=%s err=%s", company,
                     exception_text(std::current_exception()));
    return skipped("tally_count_failed");
  }
  if (!counts.read_complete) {
    // A partial count would reach the cloud as a false mismatch.
    logger().warning("VERIFY_FETCH skipped (type read incomplete) company=%s", company);
    return skipped("tally_read_incomplete");
  }

  std::map<std::string, std::map<std::string, std::int64_t>> monthly;  // type -> "YYYY-MM" -> count
  for (const VoucherWindow& month : month_windows(period_from, period_to)) {
    try {
      // Each month is a count of its own in Tally, made after the one for the whole period, so the
      // months need not add up to the total if a month was left out or vouchers changed meanwhile.
      const TypeCountResult counted = vouchers_.count_vouchers_by_type(company, month.from, month.to);
      if (!counted.read_complete) continue;
      for (const auto& [type, count] : counted.counts) {
        // The key is the first seven characters of the window's start: "2024-04-01" gives
        // "2024-04". Zero counts are not stored, so an absent month means either no vouchers of
        // that type or a month that could not be read.
        if (count > 0) monthly[type][month.from.substr(0, 7)] = count;
      }
    } catch (const std::exception&) {
      // That month stays out; the rest still goes.
    }
  }

  const ordered_json master_counts = {
      {"groups", rows_or_zero([&] { return masters_.get_groups(company); })},
      {"ledgers", rows_or_zero([&] { return masters_.get_ledgers(company); })},
      {"stock_items", rows_or_zero([&] { return masters_.get_stock_items(company); })},
      {"voucher_types", rows_or_zero([&] { return masters_.get_voucher_types(company); })},
      {"currencies", rows_or_zero([&] { return masters_.get_currencies(company); })}};
  const ordered_json stats = {
      {"voucher_type_counts", counts.counts}, {"monthly", monthly}, {"master_counts", master_counts}};

  CloudCall call;
  try {
    call = cloud_.submit_verification(company, period_from, period_to, stats);
  } catch (...) {
    // Storing the thrown text in the call's error sends an exception down the same path as a call
    // that reports failure itself.
    call.error = exception_text(std::current_exception());
  }
  if (call.failed() || call.status != 200) {
    logger().warning("VERIFY_FETCH submit failed company=%s err=%s", company,
                     call.failed() ? call.error : http_status_text(call.status));
    // The reason tells the two cases apart: "submit_failed" when the call failed,
    // "submit_rejected" when the cloud answered with another status, such as 503. The statistics
    // go back to the caller either way, so the Tally reads are not lost.
    ordered_json out = skipped(call.failed() ? "submit_failed" : "submit_rejected");
    out["tally_stats"] = stats;
    return out;
  }
  logger().info("VERIFY_FETCH company=%s submitted overall=%s tally_total=%s", company,
                answer_member(call, "overall_status"), counts.total);
  // An answer of 200 without a body still counts as submitted; its result is then null.
  return {{"submitted", true}, {"result", call.answer.value_or(ordered_json(nullptr))}, {"tally_stats", stats}};
}

ordered_json VoucherSync::fetch_and_submit_master_verification(const std::string& company,
                                                               const std::string& master_type) {
  // Choosing the reader first means an unsupported type returns before Tally is asked anything.
  // The names must match exactly, so "ledger" is unsupported. The lambdas hold references to this
  // call's arguments and must not outlive it.
  std::function<std::vector<MasterRecord>()> read;
  if (master_type == "Group") read = [&] { return masters_.get_groups(company); };
  else if (master_type == "Ledger") read = [&] { return masters_.get_ledgers(company); };
  else if (master_type == "StockItem") read = [&] { return masters_.get_stock_items(company); };
  else if (master_type == "Unit") read = [&] { return masters_.get_units(company); };
  else if (master_type == "Currency") read = [&] { return masters_.get_currencies(company); };
  else if (master_type == "VoucherType") read = [&] { return masters_.get_voucher_types(company); };
  else return skipped("unsupported_master_type");

  std::vector<MasterRecord> rows;
  try {
    rows = read();
  } catch (...) {
    logger().warning("MASTER_VERIFY_FETCH read failed company=%s type=%s err=%s", company, master_type,
                     exception_text(std::current_exception()));
    return skipped("tally_read_failed");
  }
  if (rows.empty()) {
    // An empty set would make every master the cloud holds look extra.
    logger().warning("MASTER_VERIFY_FETCH empty read company=%s type=%s (fail-closed)", company, master_type);
    return skipped("empty_read");
  }
  ordered_json masters = ordered_json::array();
  // Every row is converted and none is filtered out, so the count returned at the end equals the
  // number of rows read from Tally.
  for (const MasterRecord& row : rows) masters.push_back(normalize_tally_master(master_type, row));

  CloudCall call;
  try {
    call = cloud_.submit_master_identity(company, master_type, masters);
  } catch (...) {
    call.error = exception_text(std::current_exception());
  }
  if (call.failed() || call.status != 200) {
    logger().warning("MASTER_VERIFY_FETCH submit failed company=%s type=%s err=%s", company, master_type,
                     call.failed() ? call.error : http_status_text(call.status));
    return skipped(call.failed() ? "submit_failed" : "submit_rejected");
  }
  logger().info("MASTER_VERIFY_FETCH company=%s type=%s count=%d status=%s", company, master_type, masters.size(),
                answer_member(call, "status"));
  return {{"submitted", true}, {"count", masters.size()}, {"result", call.answer.value_or(ordered_json(nullptr))}};
}

// Unlike the upload of a whole type, a failed read does not end this one: an empty object is put
// through the same normalisation and submitted. A result marked submitted therefore does not prove
// that Tally returned the master; the warning in the log tells the difference.
ordered_json VoucherSync::fetch_and_submit_master_detail(const std::string& company, const std::string& master_type,
                                                         const std::string& master_name) {
  MasterRecord row = ordered_json::object();
  try {
    row = masters_.get_master_detail(company, master_type, master_name);
  } catch (...) {
    logger().warning("MASTER_DETAIL_FETCH read failed company=%s type=%s name=%s err=%s", company, master_type,
                     master_name, exception_text(std::current_exception()));
    row = ordered_json::object();
  }
  const ordered_json detail = normalize_tally_master_detail(master_type, row);

  CloudCall call;
  try {
    call = cloud_.submit_master_detail(company, master_type, master_name, detail);
  } catch (...) {
    call.error = exception_text(std::current_exception());
  }
  // A failed call and a status other than 200 give different reasons, and neither returns the
  // detail that was read, so a caller that wants it must ask again.
  if (call.failed()) {
    logger().warning("MASTER_DETAIL_FETCH submit failed company=%s type=%s err=%s", company, master_type, call.error);
    return skipped("submit_failed");
  }
  if (call.status != 200) return skipped("submit_rejected");
  logger().info("MASTER_DETAIL_FETCH company=%s type=%s name=%s status=%s", company, master_type, master_name,
                answer_member(call, "comparison_status"));
  return {{"submitted", true}, {"result", call.answer.value_or(ordered_json(nullptr))}};
}

}  // namespace tally_agent
