/*
 * Turns a dated voucher collection request into a compact TDL report request and reads one voucher
 * window through it. The field tables drive the report: append_line turns a table into a line
 * definition plus its fields, append_part adds the part that repeats that line, and to_slim_report
 * joins them with the variables, filters and SYSTEM blocks of the request. read_voucher_window
 * sends the result, then normalises, parses and checks the answer in that order. The full request
 * goes out when there is no slim request or its answer is rejected, not when the slim read brought
 * nothing back.
 */
#include "tally_agent/tally/vouchers/slim_report.hpp"

#include <cstdint>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/tally/vouchers/slim_report_scan.hpp"
#include "tally_agent/tally/vouchers/voucher_parser.hpp"

namespace tally_agent::vouchers {
namespace {

using slim_scan::Case;
using slim_scan::find_element;

// One printed value: the name links the field list of a LINE to its FIELD definition, the tag
// names the element in the answer and the expression is the TDL that fills it. Names must differ
// across the four tables, since their definitions share one TDLMESSAGE.
struct Field {
  const char* name;
  const char* tag;
  const char* expression;
};

// Negates the value of a debit and leaves a credit as it is, so that ledger_lines_balance can
// expect the ledger amounts of a voucher to sum to zero.
constexpr const char* kAmount = "if $$IsDebit:$Amount then -$$NumValue:$Amount else $$NumValue:$Amount";

// The answer checks look these tags up by name. Renaming ALTERID, DATE or VOUCHERTYPENAME here
// would get every answer that holds a voucher rejected.
constexpr Field kVoucherFields[] = {
    {"CvGuid", "GUID", "$Guid"},
    {"CvMid", "MASTERID", "$$String:$MasterId"},
    {"CvAid", "ALTERID", "$$String:$AlterId"},
    {"CvDate", "DATE", "$$PyrlYYYYMMDDFormat:$Date:\"\""},
    {"CvType", "VOUCHERTYPENAME", "$VoucherTypeName"},
    {"CvNo", "VOUCHERNUMBER", "$VoucherNumber"},
    {"CvRef", "REFERENCE", "$Reference"},
    {"CvParty", "PARTYLEDGERNAME", "$PartyLedgerName"},
    {"CvNarr", "NARRATION", "$Narration"},
    {"CvCanc", "ISCANCELLED", "$$String:$IsCancelled"},
    {"CvOpt", "ISOPTIONAL", "$$String:$IsOptional"},
    {"CvDel", "ISDELETED", "$$String:$IsDeleted"},
};
constexpr Field kLedgerFields[] = {
    {"ClName", "LEDGERNAME", "$LedgerName"},
    {"ClAmt", "AMOUNT", kAmount},
    {"ClDeemed", "ISDEEMEDPOSITIVE", "$$String:$IsDeemedPositive"},
    {"ClParty", "ISPARTYLEDGER", "$$String:$IsPartyLedger"},
};
constexpr Field kBillFields[] = {
    {"CbName", "NAME", "$Name"},
    {"CbType", "BILLTYPE", "$BillType"},
    {"CbAmt", "AMOUNT", kAmount},
    {"CbCredit", "BILLCREDITPERIOD", "$$String:$BillCreditPeriod"},
};
constexpr Field kInventoryFields[] = {
    {"CiItem", "STOCKITEMNAME", "$StockItemName"},
    {"CiRate", "RATE", "$$String:$Rate"},
    {"CiAmt", "AMOUNT", kAmount},
    {"CiAq", "ACTUALQTY", "$$String:$ActualQty"},
    {"CiBq", "BILLEDQTY", "$$String:$BilledQty"},
    {"CiDeemed", "ISDEEMEDPOSITIVE", "$$String:$IsDeemedPositive"},
};

// What the collection fetches for the expressions above, so a field added to a table needs its
// source here too. AllInventoryEntries is fetched although it is only counted in a condition.
constexpr const char* kSourceFields =
    "GUID, MASTERID, ALTERID, DATE, VOUCHERTYPENAME, VOUCHERNUMBER, REFERENCE, PARTYLEDGERNAME, NARRATION, "
    "ISCANCELLED, ISOPTIONAL, ISDELETED, AllLedgerEntries.*, AllInventoryEntries.*, InventoryEntries.*";

// TDL expressions go into element text: only the markup characters are escaped, quotes stay.
std::string escape_tdl(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  // Works character by character, so text that is already escaped would be escaped twice; pass raw
  // TDL only.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Explode {
  const char* part;
  const char* condition;
};

// Writes the LINE first and then its FIELD definitions, in table order. Conditions and expressions
// are escaped, so a "> 0" test stays well-formed, but line, tag, part and field names go in as
// they are and must hold no markup. An explode prints a further part below the line when its
// condition holds.
template <std::size_t N>
void append_line(std::string& out, const char* line, const char* tag, const Field (&fields)[N],
                 std::initializer_list<Explode> explodes) {
  out += "<LINE NAME=\"";
  out += line;
  out += "\"><FIELDS>";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += fields[i].name;
  }
  out += "</FIELDS><XMLTAG>\"";
  out += tag;
  out += "\"</XMLTAG>";
  for (const auto& explode : explodes) {
    out += "<EXPLODE>";
    out += explode.part;
    out += " : ";
    out += escape_tdl(explode.condition);
    out += "</EXPLODE>";
  }
  out += "</LINE>";
  for (const auto& field : fields) {
    out += "<FIELD NAME=\"";
    out += field.name;
    out += "\"><SET>";
    out += escape_tdl(field.expression);
    out += "</SET><XMLTAG>\"";
    out += field.tag;
    out += "\"</XMLTAG></FIELD>";
  }
}

// The line named in LINES must be the one named in REPEAT, hence the single argument for both: it
// is printed once per object of `over`.
void append_part(std::string& out, const char* part, const char* line, const char* over) {
  out += "<PART NAME=\"";
  out += part;
  out += "\"><LINES>";
  out += line;
  out += "</LINES><REPEAT>";
  out += line;
  out += " : ";
  out += over;
  out += "</REPEAT><SCROLLED>Vertical</SCROLLED></PART>";
}

// Turns an empty callable or any exception into "not answered", so a failing read takes the same
// path as a silent Tally.
std::optional<std::string> call(const TallyRead& read, const std::string& request) {
  if (!read) return std::nullopt;
  try {
    return read(request);
  } catch (const std::exception& e) {
    log::get_logger("TallyClient").warning("voucher window read failed: %s", e.what());
  } catch (...) {
    log::get_logger("TallyClient").warning("voucher window read failed: %s", "unknown error");
  }
  return std::nullopt;
}

}  // namespace

bool slim_read_enabled() { return env::default_on("WEXEL_SLIM_VOUCHER_READ"); }

std::optional<std::string> to_slim_report(std::string_view request) {
  if (request.empty()) return std::nullopt;
  const std::size_t header = slim_scan::find_open_tag(request, "HEADER", 0, Case::Any);
  if (header == std::string_view::npos) return std::nullopt;
  bool collection_export = false;
  // Goes on past a TYPE with other content, since the one that says Collection need not come
  // first.
  for (auto type = find_element(request, "TYPE", header, Case::Any, false); type;
       type = find_element(request, "TYPE", type->end, Case::Any, false)) {
    const auto content = request.substr(type->content_begin, type->content_end - type->content_begin);
    if (slim_scan::iequals(slim_scan::trim_blanks(content), "Collection")) {
      collection_export = true;
      break;
    }
  }
  if (!collection_export) return std::nullopt;

  const auto statics = find_element(request, "STATICVARIABLES", 0, Case::Any, false);
  if (!statics) return std::nullopt;
  const std::string_view variables =
      request.substr(statics->content_begin, statics->content_end - statics->content_begin);
  if (!slim_scan::icontains(variables, "SVFROMDATE")) return std::nullopt;

  const auto collection = find_element(request, "COLLECTION", 0, Case::Any, true);
  // A second COLLECTION also ends the rewrite: the report has a single source collection and could
  // stand for only one of them.
  if (!collection || find_element(request, "COLLECTION", collection->end, Case::Any, true)) return std::nullopt;
  const std::string_view body =
      request.substr(collection->content_begin, collection->content_end - collection->content_begin);
  const auto type = find_element(body, "TYPE", 0, Case::Any, false);
  if (!type ||
      !slim_scan::iequals(slim_scan::trim_blanks(body.substr(type->content_begin, type->content_end - type->content_begin)),
                          "voucher"))
    return std::nullopt;

  // Filter names in document order, whichever of the two spellings each one uses.
  std::vector<std::string_view> filters;
  // Both spellings are searched from the same position and the one that starts first wins, which
  // keeps document order. With FILTERS at 40 and FILTER at 90, the first round takes FILTERS and
  // the next starts after its end.
  for (std::size_t from = 0;;) {
    auto single = find_element(body, "FILTER", from, Case::Any, true);
    auto plural = find_element(body, "FILTERS", from, Case::Any, true);
    const auto& next = (single && (!plural || single->begin < plural->begin)) ? single : plural;
    if (!next) break;
    filters.push_back(slim_scan::trim_blanks(body.substr(next->content_begin, next->content_end - next->content_begin)));
    from = next->end;
  }

  std::string out;
  out.reserve(6000 + request.size());
  out += "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE>"
         "<ID>WexelConnSlim</ID></HEADER><BODY><DESC><STATICVARIABLES>";
  out += variables;
  // Added only when the copied variables do not already name a format, so it is not set twice.
  if (!slim_scan::icontains(variables, "SVEXPORTFORMAT")) out += "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>";
  out += "</STATICVARIABLES><TDL><TDLMESSAGE>";
  out += "<REPORT NAME=\"WexelConnSlim\"><FORMS>WexelConnSlim</FORMS></REPORT>"
         "<FORM NAME=\"WexelConnSlim\"><PARTS>WexelConnSlimP</PARTS></FORM>";
  append_part(out, "WexelConnSlimP", "WexelConnSlimL", "WexelConnSlimC");
  // Ledger lines print under a voucher that has ledger entries. Inventory lines print only when
  // InventoryEntries has items and AllInventoryEntries has none.
  append_line(out, "WexelConnSlimL", "VOUCHER", kVoucherFields,
              {{"WexelConnLedP", "$$NumItems:AllLedgerEntries > 0"},
               {"WexelConnInvP", "$$NumItems:InventoryEntries > 0 AND $$NumItems:AllInventoryEntries = 0"}});
  append_part(out, "WexelConnLedP", "WexelConnLedL", "AllLedgerEntries");
  append_line(out, "WexelConnLedL", "ALLLEDGERENTRIES.LIST", kLedgerFields,
              {{"WexelConnBillP", "$$NumItems:BillAllocations > 0"}});
  append_part(out, "WexelConnBillP", "WexelConnBillL", "BillAllocations");
  append_line(out, "WexelConnBillL", "BILLALLOCATIONS.LIST", kBillFields, {});
  append_part(out, "WexelConnInvP", "WexelConnInvL", "InventoryEntries");
  append_line(out, "WexelConnInvL", "INVENTORYENTRIES.LIST", kInventoryFields, {});
  // The filters are carried over by name, so the SYSTEM blocks that can define their formulas must
  // come along, attributes included.
  for (auto system = find_element(request, "SYSTEM", 0, Case::Any, true); system;
       system = find_element(request, "SYSTEM", system->end, Case::Any, true))
    out += request.substr(system->begin, system->end - system->begin);
  out += "<COLLECTION NAME=\"WexelConnSlimC\"><TYPE>Voucher</TYPE>";
  for (const auto filter : filters) {
    out += "<FILTER>";
    // Copied straight from the request XML and thus already escaped; escape_tdl would escape it a
    // second time.
    out += filter;
    out += "</FILTER>";
  }
  out += "<FETCH>";
  out += kSourceFields;
  out += "</FETCH></COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
  return out;
}

SlimReadResult read_voucher_window(std::string_view company, const std::string& full_request,
                                   const TallyRead& send_slim, const TallyRead& send_full,
                                   const MonotonicClock& clock) {
  SlimReadResult result;
  const auto slim_request = slim_read_enabled() ? to_slim_report(full_request) : std::nullopt;
  if (slim_request) {
    const auto& log = log::get_logger("TallyClient");
    const double started = clock.now();
    const auto answer = call(send_slim, *slim_request);
    if (!answer || answer->empty()) {
      // Here slim stays false and problems stays empty; an empty text is passed on as an empty
      // text.
      result.answer = answer;
      return result;
    }
    // Must come before parsing and checking: a comma or "(-)" left in an amount would make
    // problems() reject the answer, and both have to judge the text that is returned.
    std::string normalized = normalize(*answer);
    const auto parsed = parse_vouchers_xml(normalized, company, false);
    // Without a parse result the checks are not run and this one reason stands in for them.
    result.problems = parsed.ok() ? problems(normalized, &parsed.vouchers)
                                  : std::vector<std::string>{"the answer could not be parsed"};
    if (result.problems.empty()) {
      // The clock difference is scaled by 1000, so 1.25 becomes 1250 ms; it covers reading,
      // normalising, parsing and checking.
      const auto ms = static_cast<std::int64_t>((clock.now() - started) * 1000.0);
      log.info("VOUCHER_SLIM_READ_OK company=%s chars=%d vouchers=%d ms=%d", company, utf8_char_count(normalized),
               static_cast<std::int64_t>(parsed.vouchers.size()), ms);
      // Moved only after the log line above has counted its characters.
      result.answer = std::move(normalized);
      result.slim = true;
      return result;
    }
    std::string joined;
    // Two reasons join as "first; second". The log line is cut to 200 bytes, while result.problems
    // keeps the whole list.
    for (const auto& reason : result.problems) joined += (joined.empty() ? "" : "; ") + reason;
    log.warning("VOUCHER_SLIM_READ_REJECTED company=%s chars=%d problems=%s - reading this window the full way",
                company, utf8_char_count(normalized), joined.substr(0, 200));
  }
  // Reached when slim reads are off, the request has another shape or the slim answer was
  // rejected. In the last case problems still holds the reasons next to the full answer.
  result.answer = call(send_full, full_request);
  return result;
}

}  // namespace tally_agent::vouchers
