// Voucher reads of one company (date windows of at most 7 days, one type over a window,
// alter-id ranges, the change counter) and the reconciliation counts built on them (posted
// count, per-type counts, GUID enumeration). Only the by-type window read and the counts tell
// a failed read from an empty one. Borrows the TallyClient (and its runtime's period guard for
// slim reads); holds no state, so every call is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_periods.hpp"
#include "tally_agent/tally/vouchers/voucher_parser.hpp"

namespace tally_agent {

class SyncTelemetry;

// Both ends inclusive, YYYY-MM-DD (or the caller's texts when they were no dates).
struct VoucherWindow {
  std::string from;
  std::string to;
  bool operator==(const VoucherWindow&) const = default;
};

struct TypeCountResult {
  bool read_complete = true;  // every window or month was read and trusted
  std::map<std::string, std::int64_t> counts;
  std::int64_t total = 0;
};

struct ActiveIdentity {
  std::string voucher_type;
  std::string voucher_number;
  std::optional<std::string> date;
  bool operator==(const ActiveIdentity&) const = default;
};

struct IdentityEnumeration {
  bool read_complete = true;
  int windows = 0;  // windows read and parsed
  int windows_unanswered = 0;  // no answer (time-out, refusal, failure) or a blank one
  int windows_unparsed = 0;    // answered, but the answer did not parse
  std::map<std::string, ActiveIdentity> active;    // GUID -> identity of a posted voucher
  std::map<std::string, std::string> cancelled;    // GUID -> type of a voided voucher
  std::int64_t active_count = 0;
  std::int64_t cancelled_count = 0;
};

extern const std::string_view XML_GET_VOUCHER_ALTER_ID;

// More vouchers of one type than any book holds: a count beyond it is no answer to judge by.
inline constexpr std::int64_t MAX_VOUCHER_COUNT = 1'000'000'000;
// The longest period a count covers: five financial years. Each week of a period is a Tally
// request, so a longer one (0001-01-01 to 9999-12-31 would be half a million) is refused.
inline constexpr std::int64_t MAX_COUNT_PERIOD_DAYS = 5 * 366;

class TallyVouchers {
 public:
  // `telemetry` receives parse_ms (default: the process telemetry).
  explicit TallyVouchers(TallyClient& client, SyncTelemetry* telemetry = nullptr);

  // Posted vouchers of that type in the window; nothing when the read failed in any way, so an
  // empty list always means Tally answered and the window holds none.
  std::optional<std::vector<vouchers::VoucherRecord>> get_vouchers_by_type_window(
      const std::string& company, const std::string& start_date, const std::string& end_date,
      const std::string& voucher_type);
  // All posted vouchers of the range, read by 7-day windows, each GUID once.
  std::vector<vouchers::VoucherRecord> get_vouchers(const std::string& company, const std::string& start_date,
                                                    const std::string& end_date,
                                                    const std::optional<std::string>& voucher_type = std::nullopt);
  // Vouchers with min_alter_id < ALTERID <= max_alter_id; empty also when the read failed.
  std::vector<vouchers::VoucherRecord> get_vouchers_incremental(
      const std::string& company, std::int64_t min_alter_id, std::int64_t max_alter_id,
      const std::optional<std::string>& voucher_type = std::nullopt);
  // The same read, but nothing when it failed in any way: not answered, a blank answer, an
  // answer that does not parse, Tally's refusal (LINEERROR, EXCEPTION), or voucher elements
  // that are neither posted nor cancelled, optional or deleted. An empty list therefore means
  // Tally answered and the range holds no posted voucher of the type.
  std::optional<std::vector<vouchers::VoucherRecord>> read_vouchers_incremental(
      const std::string& company, std::int64_t min_alter_id, std::int64_t max_alter_id,
      const std::optional<std::string>& voucher_type = std::nullopt);
  // Every voucher of the range in the same way, posted or not, with only its identity, dates,
  // alter id and flags: a light read that finds where the type's next vouchers lie.
  std::optional<std::vector<vouchers::VoucherRecord>> read_voucher_alter_ids(
      const std::string& company, std::int64_t min_alter_id, std::int64_t max_alter_id,
      const std::optional<std::string>& voucher_type = std::nullopt);
  std::optional<std::int64_t> get_voucher_alter_id(const std::string& company);
  static std::optional<std::int64_t> parse_voucher_alter_id(const std::optional<std::string>& answer,
                                                            std::string_view company);

  // The answer to parse (a slim report first where switched on), or nothing.
  std::optional<std::string> voucher_request(const std::string& company, const std::string& full_xml,
                                              const RequestArgs& args);
  // The parser's result; throws TallyClientError for text that is not well-formed.
  std::vector<vouchers::VoucherRecord> parse_voucher_records(std::string_view text, const std::string& company,
                                                           bool include_non_posted = false);
  std::vector<vouchers::VoucherRecord> fetch_voucher_window(const std::string& company, const VoucherWindow& window);

  static std::vector<VoucherWindow> iter_voucher_windows(std::string_view from, std::string_view to,
                                                          int window_days = 7);
  // Days from `from` to `to`, both counted, read as the windows read them; nothing when a
  // bound is no date or `from` is after `to`.
  static std::optional<std::int64_t> period_days(std::string_view from, std::string_view to);
  static std::vector<VoucherWindow> iter_voucher_month_windows(std::string_view from, std::string_view to);
  // Nothing when the type holds a double quote, which a TDL string cannot carry.
  static std::optional<std::string> voucher_type_condition(const std::optional<std::string>& voucher_type);
  static std::string format_tally_date_for_sv(std::string_view date);
  static std::string format_tally_date(std::string_view date);

  // Reconciliation counts (background reads, one attempt each). A range of dates longer than
  // MAX_COUNT_PERIOD_DAYS is refused before any request: no total, or read_complete false.
  // Posted vouchers of the range; nothing when any window was not answered.
  std::optional<std::int64_t> count_vouchers(const std::string& company, const std::string& from_date,
                                             const std::string& to_date);
  TypeCountResult count_vouchers_by_type(const std::string& company, const std::string& from_date,
                                         const std::string& to_date);
  IdentityEnumeration enumerate_voucher_identities(const std::string& company, const std::string& from_date,
                                                   const std::string& to_date,
                                                   const std::optional<std::string>& voucher_type = std::nullopt);
  static std::optional<std::map<std::string, std::int64_t>> parse_voucher_type_totals(std::string_view answer);
  TypeCountResult count_vouchers_by_type_totals(const std::string& company, const std::string& from_date,
                                                 const std::string& to_date);
  TypeCountResult count_vouchers_by_type_parsed(const std::string& company, const std::string& from_date,
                                                 const std::string& to_date);
  // Calendar months (YYYYMMDD bounds); nothing when a bound is not a date.
  static std::optional<std::vector<VoucherWindow>> iter_calendar_months(std::string_view from, std::string_view to);
  static std::string voucher_type_totals_request(std::string_view company, std::string_view from_yyyymmdd,
                                                 std::string_view to_yyyymmdd);

 private:
  std::optional<std::string> window_request(std::string_view tmpl, const std::string& company,
                                            const VoucherWindow& window, const std::optional<std::string>& type);
  std::optional<std::vector<vouchers::VoucherRecord>> alter_id_range_read(
      std::string_view request_template, const std::string& company, std::int64_t min_alter_id,
      std::int64_t max_alter_id, const std::optional<std::string>& voucher_type, bool light_listing);

  TallyClient& client_;
  TallyPeriods periods_;
  SyncTelemetry* telemetry_;
};

}  // namespace tally_agent
