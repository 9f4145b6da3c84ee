// The reads that decide whether an empty answer can be trusted: the explicit-date read of a
// window or range, the diagnostic raw probe of an empty window, and the tri-state probe that
// can prove a never-read type empty with one read per range.
#include <algorithm>
#include <exception>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_scan.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/sync/voucher_sync.hpp"
#include "tally_agent/tally/tally_read_xml.hpp"
#include "tally_agent/tally/vouchers/slim_report_scan.hpp"
#include "tally_agent/tally/vouchers/voucher_node_count.hpp"
#include "tally_agent/tally/vouchers/voucher_requests.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// One type's vouchers between two dates, with the date filter written into the collection
// itself; placeholders {company}, {from_date}, {to_date}, {voucher_type}.
constexpr std::string_view EXPLICIT_DATE_FILTER_VOUCHER_XML_TEMPLATE = R"(<ENVELOPE>
  <HEADER>
    <VERSION>1</VERSION>
    <TALLYREQUEST>Export</TALLYREQUEST>
    <TYPE>Collection</TYPE>
    <ID>Wexel Explicit Date Voucher Collection</ID>
  </HEADER>
  <BODY>
    <DESC>
      <STATICVARIABLES>
        <SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>
        <SVFROMDATE TYPE="DATE">{from_date}</SVFROMDATE>
        <SVTODATE TYPE="DATE">{to_date}</SVTODATE>
        <EXPLODEFLAG>Yes</EXPLODEFLAG>
      </STATICVARIABLES>
      <TDL>
        <TDLMESSAGE>
          <SYSTEM TYPE="Formulae" NAME="WexelVoucherDateFilter">$DATE &gt;= ##SVFromDate AND $DATE &lt;= ##SVToDate AND $VOUCHERTYPENAME = "{voucher_type}"</SYSTEM>
          <COLLECTION NAME="Wexel Explicit Date Voucher Collection" ISMODIFY="No">
            <TYPE>Voucher</TYPE>
            <FILTER>WexelVoucherDateFilter</FILTER>
            <FETCH>DATE, GUID, MASTERID, ALTERID, VOUCHERTYPENAME, VOUCHERNUMBER,
              ISCANCELLED, ISOPTIONAL, ISDELETED, PARTYLEDGERNAME,
              REFERENCE, NARRATION,
              ALLLEDGERENTRIES.LIST, INVENTORYENTRIES.LIST</FETCH>
          </COLLECTION>
        </TDLMESSAGE>
      </TDL>
    </DESC>
  </BODY>
</ENVELOPE>)";

// One try with no repeat, not even after a timeout. The callers can treat a failed read as proof
// of nothing, so a slow Tally is not burdened with the same question again.
RequestArgs one_attempt(int timeout, const char* op) {
  RequestArgs args;
  args.timeout = timeout;
  args.retries = 0;
  args.retry_on_timeout = false;
  args.op_name = op;
  return args;
}

// Tally's refusal of a request; read anywhere in the answer, since seeing one too many only
// makes the read count as failed.
bool holds_refusal(std::string_view answer) {
  using namespace xml_scan;
  return find_tag(answer, "LINEERROR", 0, false, Case::Any, Reach::Everywhere) ||
         find_tag(answer, "EXCEPTION", 0, false, Case::Any, Reach::Everywhere);
}

}  // namespace

// Reads a range a second way, with the dates and the type in the collection's own filter. The
// result has three meanings that callers must keep apart: records were found, an empty list proves
// there is nothing to upload, and no value means the answer proves nothing. Taking the last for
// the second would skip vouchers that exist.
std::optional<std::vector<vouchers::VoucherRecord>> VoucherSync::fetch_vouchers_with_explicit_date_filter(
    const std::string& company, const std::string& start_date, const std::string& end_date,
    const std::string& voucher_type) {
  const std::string tally_from = TallyVouchers::format_tally_date_for_sv(start_date);
  const std::string tally_to = TallyVouchers::format_tally_date_for_sv(end_date);
  // Records a read that yielded nothing to upload, with the reason. The case of only cancelled,
  // optional or deleted vouchers uses it too, although that result is trusted.
  const auto untrusted = [&](std::size_t length, std::size_t nodes, const char* reason) {
    update_diagnostic({{"status", "fallback_probe"}, {"voucher_type", voucher_type}, {"from_date", start_date},
                       {"to_date", end_date}, {"raw_xml_len", length}, {"actual_voucher_node_count", nodes},
                       {"parsed_count", 0}, {"uploaded_count", 0}, {"zero_reason", reason}});
  };
  try {
    const std::string type = trim_text(voucher_type);
    // The type stands between double quotes in the filter formula. XML escaping does not help,
    // because the quote is back once the XML is read, and it would end the string early. The
    // refusal gives no value instead of an empty list, so the type is not taken for empty.
    if (type.find('"') != std::string::npos) {
      logger().warning("VoucherSync: explicit date-filter fallback refused (UNTRUSTED) company=%s type=%s: a TDL "
                       "string cannot hold a double quote",
                       company, voucher_type);
      return std::nullopt;
    }
    const std::string xml = fill_placeholders(EXPLICIT_DATE_FILTER_VOUCHER_XML_TEMPLATE,
                                              {{"company", xml_escape(company)},
                                               {"from_date", xml_escape(tally_from)},
                                               {"to_date", xml_escape(tally_to)},
                                               {"voucher_type", xml_escape(type)}});
    const auto answer = tally_.request(xml, one_attempt(120, "VOUCHER_SYNC"));
    // Silence is not a count of zero: a missing or blank answer must not end as an empty list.
    if (!answer || answer->empty()) {
      untrusted(0, 0, "empty_tally_response");
      logger().warning("VoucherSync: explicit date-filter fallback no response (UNTRUSTED) company=%s type=%s from=%s "
                       "to=%s tally_from=%s tally_to=%s",
                       company, voucher_type, start_date, end_date, tally_from, tally_to);
      return std::nullopt;
    }
    // Counted on the raw answer, apart from the parser, so that a parser which returns nothing can
    // be told from an answer that holds nothing.
    const std::size_t nodes = vouchers::count_actual_voucher_nodes(*answer);
    if (holds_refusal(*answer)) {
      // A refusal holds no voucher element; read as empty it would prove the window empty.
      untrusted(answer->size(), nodes, "empty_tally_response");
      logger().warning("VoucherSync: explicit date-filter fallback refused by Tally (UNTRUSTED) company=%s type=%s "
                       "from=%s to=%s xml_head=%r",
                       company, voucher_type, start_date, end_date, read_xml::utf8_prefix(*answer, 300));
      return std::nullopt;
    }
    auto records = vouchers_.parse_voucher_records(*answer, company);
    if (nodes > 0 && records.empty()) {
      // Voucher elements that all parse as cancelled, optional or deleted vouchers: the window
      // holds nothing to upload, and reading it again every run would never get further.
      const auto all = vouchers_.parse_voucher_records(*answer, company, true);
      // Each voucher element must be accounted for before the window counts as empty. Three
      // elements read as three cancelled vouchers give a trusted empty list; three elements of
      // which two could be read leave one unknown, so the result is parser_empty and no value.
      if (all.size() == nodes && std::all_of(all.begin(), all.end(), vouchers::is_non_posted_voucher)) {
        untrusted(answer->size(), nodes, "period_has_no_vouchers");
        logger().warning("VoucherSync: explicit date-filter fallback found only cancelled, optional or deleted "
                         "vouchers company=%s type=%s from=%s to=%s nodes=%s - trusted empty window",
                         company, voucher_type, start_date, end_date, nodes);
        return std::vector<vouchers::VoucherRecord>{};
      }
      untrusted(answer->size(), nodes, "parser_empty");
      logger().error("VoucherSync: explicit fallback XML has voucher nodes but parser returned none (UNTRUSTED) "
                     "company=%s type=%s from=%s to=%s nodes=%s",
                     company, voucher_type, start_date, end_date, nodes);
      return std::nullopt;
    }
    // Empty records at this point mean that there were no voucher elements, since elements without
    // records have returned above. With records the reason is a JSON null.
    const nlohmann::ordered_json zero_reason =
        records.empty() ? nlohmann::ordered_json("no_voucher_nodes") : nlohmann::ordered_json(nullptr);
    update_diagnostic({{"status", "fallback_probe"}, {"voucher_type", voucher_type}, {"from_date", start_date},
                       {"to_date", end_date}, {"raw_xml_len", answer->size()}, {"actual_voucher_node_count", nodes},
                       {"parsed_count", records.size()}, {"uploaded_count", 0}, {"zero_reason", zero_reason}});
    logger().warning("VoucherSync: explicit date-filter fallback completed company=%s type=%s from=%s to=%s "
                     "tally_from=%s tally_to=%s xml_len=%s actual_voucher_nodes=%s voucher_count=%s zero_reason=%s",
                     company, voucher_type, start_date, end_date, tally_from, tally_to, answer->size(), nodes,
                     records.size(), zero_reason);
    return records;
  } catch (const std::exception& e) {
    logger().warning("VoucherSync: explicit date-filter fallback failed (UNTRUSTED) company=%s type=%s from=%s to=%s "
                     "error=%s",
                     company, voucher_type, start_date, end_date, e.what());
    // Building, sending and parsing failures all end here as an unknown result, so an exception
    // cannot pass for an empty range.
    return std::nullopt;
  }
}

// Repeats the ordinary window request to examine the raw answer behind an empty result. It returns
// nothing and changes no decision by itself: what it learns goes to the diagnostic and the log,
// and its own failures are logged and swallowed.
void VoucherSync::raw_zero_window_probe(const std::string& company, const VoucherWindow& window,
                                        const std::string& voucher_type) {
  const std::string tally_from = TallyVouchers::format_tally_date_for_sv(window.from);
  const std::string tally_to = TallyVouchers::format_tally_date_for_sv(window.to);
  try {
    const auto condition = TallyVouchers::voucher_type_condition(voucher_type);
    // Without a condition for this type there is no request to send, so the diagnostic stays as it
    // was.
    if (!condition) return;
    const std::string xml = fill_placeholders(VOUCHER_XML_TEMPLATE, {{"company", xml_escape(company)},
                                                                     {"from_date", xml_escape(tally_from)},
                                                                     {"to_date", xml_escape(tally_to)},
                                                                     {"voucher_type_condition", *condition}});
    const auto answer = tally_.request(xml, one_attempt(45, "VOUCHER_SYNC_PROBE"));
    // A missing answer becomes an empty text, so it is reported like a blank one, with length 0
    // and no voucher elements.
    const std::string text = answer.value_or("");
    const std::size_t nodes = vouchers::count_actual_voucher_nodes(text);
    std::size_t parsed = 0;
    if (!text.empty()) {
      // A parser failure is caught here and not by the outer handler, so that the length, the
      // element count and the head of the answer are still reported. parsed then stays 0.
      try {
        parsed = vouchers_.parse_voucher_records(text, company).size();
      } catch (const std::exception& e) {
        logger().warning("VoucherSync raw zero-window parse probe failed company=%s type=%s from=%s to=%s error=%s",
                         company, voucher_type, window.from, window.to, e.what());
      }
    }
    // The first match decides, from the least answer to the most: no text, then text without
    // voucher elements, then elements the parser made nothing of. Four elements with no parsed
    // record give parser_empty.
    const char* zero_reason = text.empty()  ? "empty_tally_response"
                              : nodes == 0  ? "no_voucher_nodes"
                              : parsed == 0 ? "parser_empty"
                                            : "period_has_no_vouchers";
    // These flags go to the log alone and do not alter zero_reason. A refusal without voucher
    // elements is therefore recorded as no_voucher_nodes, and the flags are what tells it from a
    // plain empty answer.
    const bool line_error = vouchers::slim_scan::icontains(text, "<LINEERROR>");
    const bool exception =
        vouchers::slim_scan::icontains(text, "<EXCEPTION>") || vouchers::slim_scan::icontains(text, "<ERROR>");
    // The answer is shortened and its line breaks become spaces, which keeps the log entry on one
    // line.
    std::string head = read_xml::utf8_prefix(text, 800);
    std::replace(head.begin(), head.end(), '\r', ' ');
    std::replace(head.begin(), head.end(), '\n', ' ');
    update_diagnostic({{"status", "zero_window_probe"}, {"voucher_type", voucher_type}, {"from_date", window.from},
                       {"to_date", window.to}, {"raw_xml_len", text.size()}, {"actual_voucher_node_count", nodes},
                       {"last_raw_has_voucher", nodes > 0}, {"parsed_count", parsed}, {"uploaded_count", 0},
                       {"zero_reason", zero_reason}});
    logger().warning("VoucherSync raw zero-window probe company=%s type=%s from=%s to=%s tally_from=%s tally_to=%s "
                     "xml_len=%s actual_voucher_nodes=%s parsed_count=%s zero_reason=%s has_line_error=%s "
                     "has_exception=%s xml_head=%r",
                     company, voucher_type, window.from, window.to, tally_from, tally_to, text.size(), nodes, parsed,
                     zero_reason, line_error, exception, head);
  } catch (const std::exception& e) {
    logger().warning("VoucherSync raw zero-window probe failed company=%s type=%s from=%s to=%s error=%s", company,
                     voucher_type, window.from, window.to, e.what());
  }
}

// Needs two agreeing reads to call a range empty: the ordinary one, then the one with explicit
// dates. Vouchers in either mean DATA_FOUND, and a read that fails or throws means UNTRUSTED. The
// second request is sent only after an empty first answer, so a range with vouchers costs one
// read.
InitialProbeResult VoucherSync::probe_whole_range(const std::string& company, const std::string& start_date,
                                                  const std::string& end_date, const std::string& voucher_type) {
  try {
    const auto list = vouchers_.get_vouchers_by_type_window(company, start_date, end_date, voucher_type);
    // No list means that the read failed, which is not the same as an empty list.
    if (!list) return InitialProbeResult::UNTRUSTED;
    if (!list->empty()) return InitialProbeResult::DATA_FOUND;
    const auto rescued = fetch_vouchers_with_explicit_date_filter(company, start_date, end_date, voucher_type);
    if (!rescued) return InitialProbeResult::UNTRUSTED;
    return rescued->empty() ? InitialProbeResult::PROVEN_EMPTY : InitialProbeResult::DATA_FOUND;
  } catch (const std::exception& e) {
    logger().warning("VoucherSync: whole-range probe failed; full backfill required company=%s type=%s from=%s to=%s "
                     "err=%s",
                     company, voucher_type, start_date, end_date, e.what());
    return InitialProbeResult::UNTRUSTED;
  }
}

// Decides for a never-read type whether its range can be skipped. It probes the range itself and,
// for Tally's own active period, the neighbouring years too. UNTRUSTED covers both a failed probe
// and one not attempted, so a caller may skip the backfill on PROVEN_EMPTY alone.
InitialProbeResult VoucherSync::initial_scan_probe(const std::string& company, const std::string& start_date,
                                                   const std::string& end_date, const std::string& voucher_type,
                                                   const std::string& range_source) {
  int limit = config_.voucher_sync_whole_range_probe_max_days;
  // Zero means the default of 100000 days, in effect no limit for ordinary periods; a negative
  // setting becomes 1.
  if (limit == 0) limit = 100000;
  limit = std::max(1, limit);
  const auto from = parse_sync_date(start_date);
  const auto to = parse_sync_date(end_date);
  // The limit applies when both bounds are dates. Otherwise the length is unknown and the probe is
  // tried without this check.
  if (from && to) {
    const long long days = days_inclusive(*from, *to);
    // Both ends count. With a limit of 31, 2024-01-01 to 2024-01-31 is 31 days and is probed,
    // while an end of 2024-02-01 makes 32 and is not.
    if (days > limit) {
      logger().info("VoucherSync: whole-range probe skipped company=%s type=%s days=%s limit=%s — using bounded "
                    "resumable windows",
                    company, voucher_type, days, limit);
      return InitialProbeResult::UNTRUSTED;
    }
  }
  const InitialProbeResult primary = probe_whole_range(company, start_date, end_date, voucher_type);
  // An empty active period in Tally may just mean that the vouchers lie in a neighbouring year, so
  // the search goes on for that source. For a range from another source, the first result stands.
  if (primary != InitialProbeResult::PROVEN_EMPTY || range_source != "tally_active_period") return primary;
  // For 2024-04-01 to 2025-03-31 with today at 2025-06-10, this tries 2025-04-01 to 2025-06-10 and
  // then 2023-04-01 to 2024-03-31. A range outside 30 to 370 days has no neighbours, and the
  // primary result decides.
  for (const auto& fallback : zero_count_backfill_fallback_ranges(start_date, end_date, *parse_sync_date(today()))) {
    const InitialProbeResult r = probe_whole_range(company, fallback.start, fallback.end, voucher_type);
    // The first neighbour that holds vouchers or cannot be read settles the matter, since the type
    // is then no longer proven empty. Later ranges are not read.
    if (r != InitialProbeResult::PROVEN_EMPTY) return r;
  }
  return InitialProbeResult::PROVEN_EMPTY;
}

}  // namespace tally_agent
