/*
 * Reads vouchers and voucher alter ids from Tally by filling XML templates, sending them through
 * the client and parsing the answers into records. An untyped date read is cut into windows of at
 * most seven days whose records are merged without duplicates, while a typed one goes out as a
 * single request. Both alter-id range reads share one routine. Full voucher reads pass through
 * voucher_request, which can send a slim report inside the period guard; the light listing goes
 * straight to the client. Reads that return an optional keep "failed" (nothing) apart from "no
 * vouchers" (an empty list).
 */
#include "tally_agent/tally/tally_vouchers.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_scan.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/governance/period_guard.hpp"
#include "tally_agent/tally/governance/sync_telemetry.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_vouchers_internal.hpp"
#include "tally_agent/tally/vouchers/slim_report.hpp"
#include "tally_agent/tally/vouchers/voucher_node_count.hpp"
#include "tally_agent/tally/vouchers/voucher_requests.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("TallyClient"); }

using std::chrono::year_month_day;

// YYYY-MM-DD in its first 10 characters; the month and day may be written with one digit.
std::optional<year_month_day> from_iso_prefix(std::string_view s) { return parse_year_month_day(s.substr(0, 10)); }

// Tries the forms in turn: the year-month-day prefix of the untrimmed text, then eight digits,
// then day first. The prefix form lets a date followed by a time, such as 2024-04-01T00:00, count
// as 2024-04-01. Nothing means that no form fitted.
std::optional<year_month_day> read_bound(std::string_view raw) {
  if (auto d = from_iso_prefix(raw)) return d;
  const std::string t = trim_text(raw);
  if (auto d = parse_yyyymmdd(t)) return d;
  return parse_day_month_year(t);
}

// The alter-id collection itself with the minimal fields (identity, date, alter id, type and
// the three flags) and nothing exploded: a light read of where the vouchers of a range lie.
const std::string& alter_id_probe_template() {
  // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe, and
  // the returned reference stays valid for later callers.
  static const std::string probe = [] {
    std::string t(VOUCHER_INCREMENTAL_XML_TEMPLATE);
    const auto replace = [&t](std::string_view from, std::string_view to) {
      // Replaces the first occurrence only, and leaves the template as it is when the text is not
      // found.
      if (const auto at = t.find(from); at != std::string::npos) t.replace(at, from.size(), to);
    };
    replace("<EXPLODEFLAG>Yes</EXPLODEFLAG>", "<EXPLODEFLAG>No</EXPLODEFLAG>");
    const auto fetch = t.find("<FETCH>");
    const auto fetch_end = t.find("</FETCH>", fetch);
    if (fetch != std::string::npos && fetch_end != std::string::npos) {
      // The replaced stretch runs from the opening FETCH tag up to, but not including, the closing
      // one, so the new text brings its own opening tag and the old closing tag still ends it.
      t.replace(fetch, fetch_end - fetch,
                "<FETCH>DATE, GUID, MASTERID, ALTERID, VOUCHERTYPENAME, ISCANCELLED, ISOPTIONAL, ISDELETED");
    }
    return t;
  }();
  return probe;
}

}  // namespace

namespace vouchers_detail {

// One attempt and no repeat after a timeout, so a slow window costs at most one request at sync
// priority.
RequestArgs background_args(int timeout, std::optional<std::string> op_name) {
  RequestArgs args;
  args.timeout = timeout;
  args.retries = 0;
  args.retry_on_timeout = false;
  args.io_priority = TallyClient::P_SYNC;
  args.op_name = std::move(op_name);
  return args;
}

// A missing answer and one of white space alone are treated alike, as no response.
bool blank(const std::optional<std::string>& answer) { return !answer || trim_text(*answer).empty(); }

}  // namespace vouchers_detail

using vouchers_detail::background_args;
using vouchers_detail::blank;

// Names no company: the collection asks for NAME and ALTVCHID of the Company objects, and
// parse_voucher_alter_id picks the wanted company out of the answer.
const std::string_view XML_GET_VOUCHER_ALTER_ID =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
    "<ID>WexelVoucherAlterId</ID></HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
    "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"WexelVoucherAlterId\"><TYPE>Company</TYPE>"
    "<FETCH>NAME</FETCH><FETCH>ALTVCHID</FETCH></COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";

// Without a telemetry object the shared default is used, so telemetry_ is not null. A passed one
// is kept by pointer and must outlive this object.
TallyVouchers::TallyVouchers(TallyClient& client, SyncTelemetry* telemetry)
    : client_(client), periods_(client), telemetry_(telemetry ? telemetry : &default_sync_telemetry()) {}

// Cuts a range into consecutive windows, both ends inclusive, that neither overlap nor leave a
// gap. The dates in the result are written in ISO form, whichever readable form came in.
std::vector<VoucherWindow> TallyVouchers::iter_voucher_windows(std::string_view from, std::string_view to,
                                                                int window_days) {
  const auto start = read_bound(from);
  const auto end = read_bound(to);
  // An unreadable or reversed range comes back as one window with the caller's own text, so the
  // result has at least one window and the caller still sends a request.
  if (!start || !end || std::chrono::sys_days(*end) < std::chrono::sys_days(*start)) {
    return {VoucherWindow{std::string(from), std::string(to)}};
  }
  // The width is held between 1 and 7 days: 0 becomes 1 and 30 becomes 7. A width below 1 would
  // put the stop before the start, and the loop would not move forward.
  const int width = std::clamp(window_days, 1, 7);
  std::vector<VoucherWindow> out;
  std::chrono::sys_days cur(*start);
  const std::chrono::sys_days last(*end);
  while (cur <= last) {
    // One day is taken off because the stop day belongs to the window. With width 7, 2024-04-01 to
    // 2024-04-10 gives 04-01 to 04-07 and then 04-08 to 04-10, the last one cut short at the end
    // of the range.
    const std::chrono::sys_days stop = std::min(cur + std::chrono::days(width - 1), last);
    out.push_back(VoucherWindow{iso_date(year_month_day(cur)), iso_date(year_month_day(stop))});
    cur = stop + std::chrono::days(1);
  }
  return out;
}

// Counts both end days, so a range of one day gives 1 and 2024-04-01 to 2024-04-10 gives 10. An
// unreadable or reversed range gives nothing, where iter_voucher_windows would give a single
// window.
std::optional<std::int64_t> TallyVouchers::period_days(std::string_view from, std::string_view to) {
  const auto start = read_bound(from);
  const auto end = read_bound(to);
  if (!start || !end) return std::nullopt;
  const auto days = (std::chrono::sys_days(*end) - std::chrono::sys_days(*start)).count();
  if (days < 0) return std::nullopt;
  return static_cast<std::int64_t>(days) + 1;
}

// The windows are up to 7 days long, not calendar months: a range of 30 days gives five, four of 7
// days and one of 2.
std::vector<VoucherWindow> TallyVouchers::iter_voucher_month_windows(std::string_view from, std::string_view to) {
  return iter_voucher_windows(from, to, 7);
}

// Two kinds of emptiness matter here: empty text means no filter on the type, while nothing means
// the type cannot be put in a request and the caller must not send one.
std::optional<std::string> TallyVouchers::voucher_type_condition(const std::optional<std::string>& voucher_type) {
  if (!voucher_type) return std::string();
  return tally_agent::voucher_type_condition(trim_text(*voucher_type));
}

// Text in neither readable form passes through trimmed, so the bounds of the single fallback
// window from iter_voucher_windows still reach the request.
std::string TallyVouchers::format_tally_date_for_sv(std::string_view date) {
  if (auto d = from_iso_prefix(date)) return tally_static_date(*d);
  const std::string t = trim_text(date);
  if (auto d = parse_yyyymmdd(t)) return tally_static_date(*d);
  return t;
}

std::string TallyVouchers::format_tally_date(std::string_view date) {
  // Only text of exactly ten characters loses its dashes, as 2024-04-01 becoming 20240401. A
  // shorter form such as 2024-4-1 is just trimmed, since without its dashes the month and day
  // would run together.
  if (date.size() == 10 && date.find('-') != std::string_view::npos) return strip_dashes(date);
  return trim_text(date);
}

// Company and dates are escaped before they enter the template, so an ampersand in a company name
// cannot break the XML. The type condition goes in just as voucher_type_condition returned it.
// Nothing is returned when the type is refused.
std::optional<std::string> TallyVouchers::window_request(std::string_view tmpl, const std::string& company,
                                                         const VoucherWindow& window,
                                                         const std::optional<std::string>& type) {
  const auto condition = voucher_type_condition(type);
  if (!condition) return std::nullopt;
  const std::string esc_company = xml_escape(company);
  const std::string from = xml_escape(format_tally_date_for_sv(window.from));
  const std::string to = xml_escape(format_tally_date_for_sv(window.to));
  return fill_placeholders(tmpl, {{"company", esc_company},
                                  {"from_date", from},
                                  {"to_date", to},
                                  {"voucher_type_condition", *condition}});
}

// Hands read_voucher_window two ways to send, and that function chooses between them. The full
// request goes straight to the client; the slim one is wrapped in the period guard, which is given
// readers for the company's person period and current period. Both use the same timeout, retries
// and priority.
std::optional<std::string> TallyVouchers::voucher_request(const std::string& company, const std::string& full_xml,
                                                           const RequestArgs& args) {
  PeriodGuard& guard = client_.runtime().period_guard;
  const vouchers::TallyRead send_full = [&](const std::string& xml) { return client_.request(xml, args); };
  const vouchers::TallyRead send_slim = [&](const std::string& xml) -> std::optional<std::string> {
    // The token ties this call to the later guard.after. If before throws, there is no token and
    // nothing is sent or handed back.
    const auto token = guard.before(
        company, xml, [this](const std::string& c) { return periods_.read_person_period(c); },
        [this](const std::string& c) { return periods_.read_current_period(c); });
    // A failure of guard.after is only logged. Otherwise it would throw away an answer already
    // received, or take the place of the request's own exception in the catch block below.
    const auto hand_back = [&]() {
      try {
        guard.after(token);
      } catch (const std::exception& error) {
        logger().warning("PERIOD_GUARD_AFTER_FAILED | %s", error.what());
      }
    };
    std::optional<std::string> answer;
    try {
      // The hand-back must run whether the request returns or throws. Catching everything and
      // rethrowing covers exceptions of any type, and the caller still sees the original one.
      answer = client_.request(xml, args);
    } catch (...) {
      hand_back();
      throw;
    }
    hand_back();
    return answer;
  };
  return vouchers::read_voucher_window(company, full_xml, send_slim, send_full, *client_.runtime().clocks().monotonic)
      .answer;
}

// Parses an answer and notes the time taken in milliseconds, including for a parse that ends in an
// error, because the note comes before the error test. With include_non_posted the result also
// holds cancelled, optional and deleted vouchers.
std::vector<vouchers::VoucherRecord> TallyVouchers::parse_voucher_records(std::string_view text,
                                                                        const std::string& company,
                                                                        bool include_non_posted) {
  const auto& clock = *client_.runtime().clocks().monotonic;
  const double started = clock.now();
  auto result = vouchers::parse_vouchers_xml(text, company, include_non_posted);
  try {
    telemetry_->note("parse_ms", (clock.now() - started) * 1000.0);
  } catch (const std::exception&) {
    // The telemetry never fails a parse.
  }
  // A parse error is thrown instead of being returned as an empty list, which would look like a
  // range without vouchers.
  if (!result.ok()) throw TallyClientError(*result.error);
  return std::move(result.vouchers);
}

// Reads one voucher type over the whole range in a single request, without windows. Nothing means
// the read failed or was refused; an empty list means that Tally answered and no voucher was
// parsed.
std::optional<std::vector<vouchers::VoucherRecord>> TallyVouchers::get_vouchers_by_type_window(
    const std::string& company, const std::string& start_date, const std::string& end_date,
    const std::string& voucher_type) {
  try {
    const std::string type = trim_text(voucher_type);
    // Tested on the plain text, before escaping: an XML entity would turn back into the quote when
    // the request is parsed and end the TDL string early.
    if (type.find('"') != std::string::npos) {
      logger().warning("Voucher type-window fetch refused company=%s type=%s: a TDL string cannot hold a double quote",
                       company, voucher_type);
      return std::nullopt;
    }
    const std::string esc_company = xml_escape(company);
    const std::string from = xml_escape(format_tally_date_for_sv(start_date));
    const std::string to = xml_escape(format_tally_date_for_sv(end_date));
    const std::string esc_type = xml_escape(type);
    const std::string xml = fill_placeholders(VOUCHER_BY_TYPE_WINDOW_XML_TEMPLATE, {{"company", esc_company},
                                                                                    {"from_date", from},
                                                                                    {"to_date", to},
                                                                                    {"voucher_type", esc_type}});
    const auto answer = voucher_request(company, xml, background_args(90, std::nullopt));
    if (blank(answer)) {
      logger().warning("Voucher type-window fetch READ FAILED (no response) company=%s type=%s from=%s to=%s", company,
                       voucher_type, start_date, end_date);
      return std::nullopt;
    }
    auto list = parse_voucher_records(*answer, company);
    logger().info("Voucher type-window fetch completed company=%s type=%s from=%s to=%s count=%s xml_len=%s", company,
                  voucher_type, start_date, end_date, list.size(), answer->size());
    return list;
  } catch (const std::exception& error) {
    logger().error("get_vouchers_by_type_window failed company=%s type=%s from=%s to=%s err=%s", company,
                   voucher_type, start_date, end_date, error.what());
    return std::nullopt;
  }
}

// Gives an empty list for a failed window as well as for one without vouchers, so a single bad
// window does not stop get_vouchers from reading the rest. The caller cannot tell the two apart.
std::vector<vouchers::VoucherRecord> TallyVouchers::fetch_voucher_window(const std::string& company,
                                                                          const VoucherWindow& window) {
  try {
    const auto xml = window_request(VOUCHER_XML_TEMPLATE, company, window, std::nullopt);
    if (!xml) return {};
    const auto answer = voucher_request(company, *xml, background_args(60, std::nullopt));
    if (blank(answer)) return {};
    return parse_voucher_records(*answer, company);
  } catch (const std::exception& error) {
    logger().error("voucher window fetch failed for %s %s-%s: %s", company, window.from, window.to, error.what());
    return {};
  }
}

std::vector<vouchers::VoucherRecord> TallyVouchers::get_vouchers(const std::string& company,
                                                                 const std::string& start_date,
                                                                 const std::string& end_date,
                                                                 const std::optional<std::string>& voucher_type) {
  // A typed read skips the windows and the duplicate check below, and a failed one becomes an
  // empty list. Use get_vouchers_by_type_window directly when failure must be seen.
  if (voucher_type) return get_vouchers_by_type_window(company, start_date, end_date, *voucher_type).value_or(
      std::vector<vouchers::VoucherRecord>{});
  const auto windows = iter_voucher_month_windows(start_date, end_date);
  std::vector<vouchers::VoucherRecord> out;
  // Shared by all windows of this call, so a voucher that comes back in two of them is kept once,
  // at its first place.
  std::set<std::string> seen;
  for (const auto& window : windows) {
    for (auto& record : fetch_voucher_window(company, window)) {
      std::string key = trim_text(record.guid);
      // The master id stands in only when the GUID is blank, and 0 counts as having none: a blank
      // GUID with master id 42 gives the key "42".
      if (key.empty() && record.master_id != 0) key = std::to_string(record.master_id);
      // A record with neither identity is kept, since nothing shows it to be a duplicate.
      if (!key.empty() && !seen.insert(key).second) continue;
      out.push_back(std::move(record));
    }
  }
  logger().info("tally get_vouchers completed (windowed) company=%s from=%s to=%s windows=%d count=%d", company,
                start_date, end_date, windows.size(), out.size());
  return out;
}

std::vector<vouchers::VoucherRecord> TallyVouchers::get_vouchers_incremental(
    const std::string& company, std::int64_t min_alter_id, std::int64_t max_alter_id,
    const std::optional<std::string>& voucher_type) {
  // Turns a failed read into an empty list. A caller that moves a sync position forward needs
  // read_vouchers_incremental, where failure stays visible as nothing.
  return read_vouchers_incremental(company, min_alter_id, max_alter_id, voucher_type)
      .value_or(std::vector<vouchers::VoucherRecord>{});
}

std::optional<std::vector<vouchers::VoucherRecord>> TallyVouchers::read_vouchers_incremental(
    const std::string& company, std::int64_t min_alter_id, std::int64_t max_alter_id,
    const std::optional<std::string>& voucher_type) {
  // The last argument, false, asks for the full read: it may be served by the slim report, and it
  // leaves out vouchers that are not posted.
  return alter_id_range_read(VOUCHER_INCREMENTAL_XML_TEMPLATE, company, min_alter_id, max_alter_id, voucher_type,
                             false);
}

std::optional<std::vector<vouchers::VoucherRecord>> TallyVouchers::read_voucher_alter_ids(
    const std::string& company, std::int64_t min_alter_id, std::int64_t max_alter_id,
    const std::optional<std::string>& voucher_type) {
  // The last argument, true, asks for the light listing: sent as it is, with cancelled, optional
  // and deleted vouchers kept in the result.
  return alter_id_range_read(alter_id_probe_template(), company, min_alter_id, max_alter_id, voucher_type, true);
}

// Fills the template with the alter-id range, sends it, and accepts the answer only after three
// checks: it is not blank, it carries no error tag, and, where the count is tested, no voucher
// element went unread. A failed check or an exception gives nothing, so an empty list can be read
// as a range without vouchers to report.
std::optional<std::vector<vouchers::VoucherRecord>> TallyVouchers::alter_id_range_read(
    std::string_view request_template, const std::string& company, std::int64_t min_alter_id,
    std::int64_t max_alter_id, const std::optional<std::string>& voucher_type, bool light_listing) {
  // A listing of where alter ids lie has to include vouchers that are not posted, because they
  // take up alter ids too.
  const bool include_non_posted = light_listing;
  try {
    const auto condition = voucher_type_condition(voucher_type);
    if (!condition) {
      logger().warning("get_vouchers_incremental failed for %s: the type %r cannot be placed in a TDL string",
                       company, voucher_type);
      return std::nullopt;
    }
    const std::string esc_company = xml_escape(company);
    const std::string lo = std::to_string(min_alter_id);
    const std::string hi = std::to_string(max_alter_id);
    const std::string xml = fill_placeholders(request_template, {{"company", esc_company},
                                                                 {"min_alter_id", lo},
                                                                 {"max_alter_id", hi},
                                                                 {"voucher_type_condition", *condition}});
    // Only the timeout and priority are set; retries stay at the RequestArgs defaults, unlike the
    // single attempt of background_args.
    RequestArgs args;
    args.timeout = 120;
    args.io_priority = TallyClient::P_SYNC;
    // The slim report stands in for the full read only; the light listing is asked as it is.
    const auto answer = light_listing ? client_.request(xml, args) : voucher_request(company, xml, args);
    if (blank(answer)) {
      logger().warning("get_vouchers_incremental READ FAILED (no response) company=%s alter_id=%d->%d type=%s",
                       company, min_alter_id, max_alter_id, voucher_type);
      return std::nullopt;
    }
    // A refusal parses to no voucher at all; it must never read as a range without changes.
    for (const std::string_view tag : {"LINEERROR", "EXCEPTION"}) {
      // Looks through the whole answer and in any letter case, so an error is found wherever Tally
      // placed it. One match rejects the answer, even if vouchers stand beside it.
      if (xml_scan::find_tag(*answer, tag, 0, false, xml_scan::Case::Any, xml_scan::Reach::Everywhere)) {
        logger().warning("get_vouchers_incremental refused by Tally (%s) company=%s alter_id=%d->%d type=%s", tag,
                         company, min_alter_id, max_alter_id, voucher_type);
        return std::nullopt;
      }
    }
    auto list = parse_voucher_records(*answer, company, include_non_posted);
    // A full read with at least one posted voucher skips this count. An empty one needs it,
    // because "all of them non-posted" and "none understood" look the same at this point.
    if (list.empty() || include_non_posted) {
      // Voucher elements that parse to no posted voucher must all be cancelled, optional or
      // deleted ones; anything else is a read the parser could not follow.
      const std::size_t nodes = vouchers::count_actual_voucher_nodes(*answer);
      // A full read is parsed a second time with non-posted vouchers included. Three elements that
      // are all cancelled give read 3 against nodes 3, and the empty list stands; if the second
      // parse finds none, 0 is less than 3 and the read fails. The light listing already holds
      // them, so its own size serves.
      const std::size_t read = include_non_posted ? list.size() : parse_voucher_records(*answer, company, true).size();
      if (nodes > 0 && read < nodes) {
        logger().warning("get_vouchers_incremental answer has %d voucher elements the parser did not read company=%s "
                         "alter_id=%d->%d type=%s",
                         nodes, company, min_alter_id, max_alter_id, voucher_type);
        return std::nullopt;
      }
    }
    logger().info("tally get_vouchers_incremental completed company=%s min_alter_id=%d max_alter_id=%d type=%s count=%d",
                  company, min_alter_id, max_alter_id, voucher_type, list.size());
    return list;
  } catch (const std::exception& error) {
    logger().error("get_vouchers_incremental failed for %s: %s", company, error.what());
    return std::nullopt;
  }
}

// Picks this company's ALTVCHID out of an answer that can list several companies.
std::optional<std::int64_t> TallyVouchers::parse_voucher_alter_id(const std::optional<std::string>& answer,
                                                                  std::string_view company) {
  return TallyCompanies::parse_company_counter(answer, company, "ALTVCHID");
}

std::optional<std::int64_t> TallyVouchers::get_voucher_alter_id(const std::string& company) {
  std::optional<std::string> answer;
  try {
    RequestArgs args;
    args.timeout = 15;
    // A small read, so it gets a short timeout and one retry. A request that throws gives nothing;
    // an answer that is missing goes on to the parser, which takes an optional.
    args.retries = 1;
    answer = client_.request(XML_GET_VOUCHER_ALTER_ID, args);
  } catch (const std::exception& error) {
    logger().warning("VOUCHER_ALTER_ID unavailable for '%s': %s", company, error.what());
    return std::nullopt;
  }
  return parse_voucher_alter_id(answer, company);
}

}  // namespace tally_agent
