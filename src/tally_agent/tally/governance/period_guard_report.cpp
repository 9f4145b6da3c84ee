// Recognising dated reports and building the reset report (period_guard.hpp).
#include <array>
#include <cctype>

#include <re2/re2.h>

#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/governance/period_guard.hpp"

namespace tally_agent {
namespace {

// The (?is) flags make the tag names case-insensitive and let the dot run across line breaks. The
// lazy body ends at the first closing tag, so the capture holds one header and nothing after it.
const RE2& header_re() {
  static const RE2 re(R"((?is)<HEADER(?:\s[^>]*)?>(.*?)</HEADER\s*>)");
  return re;
}
const RE2& type_data_re() {
  static const RE2 re(R"((?is)<TYPE(?:\s[^>]*)?>\s*Data\s*</TYPE\s*>)");
  return re;
}
const RE2& export_data_re() {
  static const RE2 re(R"((?is)<TALLYREQUEST(?:\s[^>]*)?>\s*Export\s+Data\s*</TALLYREQUEST\s*>)");
  return re;
}
const RE2& report_name_re() {
  static const RE2 re(R"((?is)<REPORTNAME(?:\s[^>]*)?>\s*([^<]*?)\s*</REPORTNAME\s*>)");
  return re;
}
const RE2& from_re() {
  static const RE2 re(R"((?is)<SVFROMDATE(?:\s[^>]*)?>([^<]*)</SVFROMDATE\s*>)");
  return re;
}
const RE2& to_re() {
  static const RE2 re(R"((?is)<SVTODATE(?:\s[^>]*)?>([^<]*)</SVTODATE\s*>)");
  return re;
}
const RE2& day_month_year_re() {
  static const RE2 re(R"(^(\d{1,2})-([A-Za-z]{3})-(\d{4})$)");
  return re;
}

// YYYYMMDD from "YYYYMMDD", "YYYY-MM-DD" or the connector's own "18-Mar-2026".
std::optional<std::string> window_date(std::string_view raw) {
  const std::string_view text = trim_view(raw);
  std::string digits;
  bool only_digits = true;
  for (const char c : text) {
    // Dashes are dropped before the digits are counted, so "2026-03-18" and "20260318" both end as
    // "20260318". The letters in "18-Mar-2026" clear only_digits and send it on to the pattern
    // below.
    if (c == '-') continue;
    if (c < '0' || c > '9') only_digits = false;
    digits.push_back(c);
  }
  if (only_digits && digits.size() == 8) return digits;
  std::string day, month, year;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), day_month_year_re(), &day, &month, &year)) {
    return std::nullopt;
  }
  static constexpr std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  for (char& c : month) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (month != kMonths[i]) continue;
    // The index counts from zero: "mar" sits at 2 and becomes "03". A one-digit day is padded too,
    // so "5-Mar-2026" gives "20260305"; without the padding the text could not equal a YYYYMMDD
    // half of a TallyPeriod.
    std::string mm = std::to_string(i + 1);
    if (mm.size() == 1) mm.insert(mm.begin(), '0');
    if (day.size() == 1) day.insert(day.begin(), '0');
    return year + mm + day;
  }
  return std::nullopt;
}

// The pattern must have a capture group for the date text. Only the first matching element counts,
// and a value window_date cannot read is treated like a missing element.
std::optional<std::string> element_date(re2::StringPiece xml, const RE2& re) {
  std::string raw;
  if (!RE2::PartialMatch(xml, re, &raw)) return std::nullopt;
  return window_date(raw);
}

}  // namespace

std::optional<PeriodWindow> dated_report(std::string_view xml) {
  // A plain substring test turns other requests away before any pattern runs. The needle has no
  // closing tag, so it fits both "Export" and "Export Data".
  if (xml.find("<TALLYREQUEST>Export") == std::string_view::npos) return std::nullopt;
  const re2::StringPiece text(xml.data(), xml.size());
  bool report = false;
  re2::StringPiece header;
  // TYPE is looked for inside the header only, because definitions in the body carry TYPE elements
  // of their own, as the collection in reset_xml does. The header is a view into xml, not a copy.
  if (RE2::PartialMatch(text, header_re(), &header) && RE2::PartialMatch(header, type_data_re())) report = true;
  if (!report && RE2::PartialMatch(text, export_data_re())) {
    std::string name;
    // An empty REPORTNAME element still matches the pattern, hence the extra check on the name.
    report = RE2::PartialMatch(text, report_name_re(), &name) && !name.empty();
  }
  if (!report) return std::nullopt;
  PeriodWindow window{element_date(text, from_re()), element_date(text, to_re())};
  if (!window.from && !window.to) return std::nullopt;
  return window;
}

// A missing half sets no condition: a window with only from = 20260301 matches every period
// starting that day, whatever its end. A period that could not be read matches nothing.
bool period_matches_window(const std::optional<TallyPeriod>& period, const PeriodWindow& window) {
  if (!period) return false;
  return (!window.from || *window.from == period->from) && (!window.to || *window.to == period->to);
}

// The dates travel as static variables, and the report body merely lists company names. The result
// itself passes dated_report, as it has a Data type in its header and both dates. Company and
// dates are escaped because they become XML text.
std::string reset_xml(std::string_view company, const TallyPeriod& period) {
  return "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE>"
         "<ID>WexelPeriodSet</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>" +
         xml_escape(company) + "</SVCURRENTCOMPANY><SVFROMDATE TYPE=\"Date\">" + xml_escape(period.from) +
         "</SVFROMDATE><SVTODATE TYPE=\"Date\">" + xml_escape(period.to) +
         "</SVTODATE><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></STATICVARIABLES><TDL><TDLMESSAGE>"
         "<REPORT NAME=\"WexelPeriodSet\"><FORMS>WexelPeriodSet</FORMS></REPORT>"
         "<FORM NAME=\"WexelPeriodSet\"><PARTS>WexelPeriodSetP</PARTS></FORM>"
         "<PART NAME=\"WexelPeriodSetP\"><LINES>WexelPeriodSetL</LINES>"
         "<REPEAT>WexelPeriodSetL : WexelPeriodSetC</REPEAT><SCROLLED>Vertical</SCROLLED></PART>"
         "<LINE NAME=\"WexelPeriodSetL\"><FIELDS>WexelPeriodSetF</FIELDS><XMLTAG>\"CO\"</XMLTAG></LINE>"
         "<FIELD NAME=\"WexelPeriodSetF\"><SET>$Name</SET><XMLTAG>\"NAME\"</XMLTAG></FIELD>"
         "<COLLECTION NAME=\"WexelPeriodSetC\"><TYPE>Company</TYPE><FETCH>NAME</FETCH></COLLECTION>"
         "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
}

}  // namespace tally_agent
