// Reconciliation counts: posted count, per-type counts and the GUID enumeration. None of them
// takes a window that failed for an empty one.
#include <exception>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/html_entities.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/tally_read_xml.hpp"
#include "tally_agent/tally/tally_vouchers.hpp"
#include "tally_agent/tally/tally_vouchers_internal.hpp"
#include "tally_agent/tally/vouchers/voucher_node_count.hpp"
#include "tally_agent/tally/vouchers/voucher_requests.hpp"

namespace tally_agent {

namespace {

using vouchers_detail::background_args;
using vouchers_detail::blank;

log::Logger& logger() { return log::get_logger("TallyClient"); }

std::string fold(std::string_view text) { return norm_email(text).value_or(""); }

nlohmann::ordered_json counts_json(const std::map<std::string, std::int64_t>& counts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : counts) out[k] = v;
  return out;
}

// Position of an opening tag `<NAME` (upper-cased text) followed by a blank, ">" or "/".
std::size_t find_open(const std::string& upper, std::string_view name, std::size_t from) {
  const std::string needle = "<" + std::string(name);
  for (std::size_t at = upper.find(needle, from); at != std::string::npos; at = upper.find(needle, at + 1)) {
    const std::size_t next = at + needle.size();
    if (next >= upper.size()) return std::string::npos;
    const char c = upper[next];
    if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n') return at;
  }
  return std::string::npos;
}

// The inner text of the first `name` element within [from, limit), or nothing when there is
// none; a self-closed element has empty inner text.
std::optional<std::string> inner_text(const std::string& raw, const std::string& upper, std::string_view name,
                                      std::size_t from, std::size_t limit) {
  const std::size_t open = find_open(upper, name, from);
  if (open == std::string::npos || open >= limit) return std::nullopt;
  const std::size_t gt = upper.find('>', open);
  if (gt == std::string::npos || gt >= limit) return std::nullopt;
  if (upper[gt - 1] == '/') return std::string();
  const std::size_t close = upper.find("</" + std::string(name), gt + 1);
  if (close == std::string::npos || close > limit) return std::nullopt;
  return raw.substr(gt + 1, close - gt - 1);
}

// Whether the answer ends in its closing ENVELOPE tag (any case, blanks allowed), that is, it
// was not cut off on the way.
bool ends_with_closing_envelope(std::string_view raw) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
  if (raw.empty() || raw.back() != '>') return false;
  raw.remove_suffix(1);
  while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
  constexpr std::string_view kClose = "</ENVELOPE";
  if (raw.size() < kClose.size()) return false;
  return read_xml::ascii_upper(raw.substr(raw.size() - kClose.size())) == kClose;
}

// A range of dates too long to count; logged once with the counting operation's name.
bool too_long_to_count(const char* what, const std::string& company, const std::string& from, const std::string& to) {
  const auto days = TallyVouchers::period_days(from, to);
  if (!days || *days <= MAX_COUNT_PERIOD_DAYS) return false;
  logger().warning("%s refused company=%s %s..%s: %s days is longer than the %s a count may cover", what, company, from,
                   to, *days, MAX_COUNT_PERIOD_DAYS);
  return true;
}

}  // namespace

std::optional<std::int64_t> TallyVouchers::count_vouchers(const std::string& company, const std::string& from_date,
                                                          const std::string& to_date) {
  if (too_long_to_count("VOUCHER_COUNT", company, from_date, to_date)) return std::nullopt;
  const auto windows = iter_voucher_windows(from_date, to_date);
  std::int64_t total = 0;
  for (const auto& w : windows) {
    const auto xml = window_request(VOUCHER_XML_TEMPLATE, company, w, std::nullopt);
    std::optional<std::string> answer;
    try {
      answer = client_.request(*xml, background_args(120, "VOUCHER_COUNT"));
    } catch (const TallyEncodingError&) {
      throw;
    } catch (const std::exception& error) {
      logger().warning("VOUCHER_COUNT_WINDOW failed company=%s %s..%s err=%s", company, w.from, w.to, error.what());
      answer.reset();
    }
    // A window Tally did not answer holds an unknown number of vouchers: a total that counted
    // it as 0 would report missing vouchers as absent from the books.
    if (blank(answer)) {
      logger().warning("VOUCHER_COUNT_WINDOW_UNANSWERED company=%s %s..%s - no total for this range", company, w.from,
                       w.to);
      return std::nullopt;
    }
    std::int64_t count = 0;
    try {
      count = static_cast<std::int64_t>(parse_voucher_records(*answer, company).size());
    } catch (const std::exception&) {
      // Counting tags is a fair count only of an answer that arrived whole: a cut-off one
      // (or a page of junk) would pass a short count off as the true one.
      if (!ends_with_closing_envelope(*answer)) {
        logger().warning(
            "VOUCHER_COUNT_WINDOW_UNANSWERED company=%s %s..%s - the answer does not parse and is not complete; no "
            "total for this range",
            company, w.from, w.to);
        return std::nullopt;
      }
      count = static_cast<std::int64_t>(vouchers::count_actual_voucher_nodes(*answer));
      logger().warning("VOUCHER_COUNT_PARSE_FALLBACK company=%s %s..%s raw=%s", company, w.from, w.to, count);
    }
    total += count;
    logger().info("VOUCHER_COUNT_WINDOW company=%s %s..%s count=%s", company, w.from, w.to, count);
  }
  logger().info("VOUCHER_COUNT_TOTAL company=%s windows=%s total=%s", company, windows.size(), total);
  return total;
}

IdentityEnumeration TallyVouchers::enumerate_voucher_identities(const std::string& company,
                                                                const std::string& from_date,
                                                                const std::string& to_date,
                                                                const std::optional<std::string>& voucher_type) {
  IdentityEnumeration out;
  const std::optional<std::string> wanted =
      voucher_type && !fold(*voucher_type).empty() ? std::optional<std::string>(fold(*voucher_type)) : std::nullopt;
  for (const auto& w : iter_voucher_windows(from_date, to_date)) {
    const auto xml = window_request(VOUCHER_XML_TEMPLATE, company, w, std::nullopt);
    std::optional<std::string> answer;
    try {
      answer = client_.request(*xml, background_args(120, std::nullopt));
    } catch (const TallyEncodingError&) {
      throw;
    } catch (const std::exception&) {
      answer.reset();
    }
    if (blank(answer)) {
      out.read_complete = false;
      ++out.windows_unanswered;
      logger().warning("VOUCHER_ENUM_WINDOW_INCOMPLETE company=%s %s..%s (no response)", company, w.from, w.to);
      continue;
    }
    std::vector<vouchers::VoucherRecord> records;
    try {
      records = parse_voucher_records(*answer, company, true);
    } catch (const std::exception&) {
      out.read_complete = false;
      ++out.windows_unparsed;
      logger().warning("VOUCHER_ENUM_WINDOW_PARSE_FAIL company=%s %s..%s", company, w.from, w.to);
      continue;
    }
    for (const auto& r : records) {
      const std::string guid = trim_text(r.guid);
      if (guid.empty()) continue;
      if (wanted && fold(r.voucher_type) != *wanted) continue;
      if (vouchers::is_non_posted_voucher(r)) {
        out.active.erase(guid);
        out.cancelled[guid] = r.voucher_type;
      } else {
        out.cancelled.erase(guid);
        out.active[guid] = ActiveIdentity{r.voucher_type, r.voucher_number, r.date};
      }
    }
    ++out.windows;
  }
  out.active_count = static_cast<std::int64_t>(out.active.size());
  out.cancelled_count = static_cast<std::int64_t>(out.cancelled.size());
  logger().info("VOUCHER_ENUM_DONE company=%s vt=%s windows=%s active=%s cancelled=%s read_complete=%s", company,
                voucher_type, out.windows, out.active_count, out.cancelled_count, out.read_complete);
  return out;
}

TypeCountResult TallyVouchers::count_vouchers_by_type(const std::string& company, const std::string& from_date,
                                                      const std::string& to_date) {
  if (too_long_to_count("VOUCHER_COUNT_BY_TYPE", company, from_date, to_date)) {
    TypeCountResult refused;
    refused.read_complete = false;
    return refused;
  }
  if (env::default_on("WEXEL_TALLY_TYPE_TOTALS")) return count_vouchers_by_type_totals(company, from_date, to_date);
  return count_vouchers_by_type_parsed(company, from_date, to_date);
}

TypeCountResult TallyVouchers::count_vouchers_by_type_parsed(const std::string& company,
                                                              const std::string& from_date,
                                                              const std::string& to_date) {
  TypeCountResult out;
  const auto windows = iter_voucher_windows(from_date, to_date);
  for (const auto& w : windows) {
    const std::string esc_company = xml_escape(company);
    const std::string from = xml_escape(format_tally_date_for_sv(w.from));
    const std::string to = xml_escape(format_tally_date_for_sv(w.to));
    const std::string xml =
        fill_placeholders(VOUCHER_COUNT_XML_TEMPLATE, {{"company", esc_company}, {"from_date", from}, {"to_date", to}});
    std::optional<std::string> answer;
    try {
      answer = client_.request(xml, background_args(120, "VOUCHER_COUNT"));
    } catch (const TallyEncodingError&) {
      throw;
    } catch (const std::exception&) {
      answer.reset();
    }
    if (blank(answer)) {
      out.read_complete = false;
      continue;
    }
    try {
      for (const auto& r : parse_voucher_records(*answer, company)) {
        std::string type = trim_text(r.voucher_type);
        ++out.counts[type.empty() ? "Unknown" : type];
        ++out.total;
      }
    } catch (const std::exception&) {
      out.read_complete = false;
    }
  }
  logger().info("VOUCHER_COUNT_BY_TYPE company=%s windows=%s total=%s read_complete=%s types=%s", company,
                windows.size(), out.total, out.read_complete, counts_json(out.counts));
  return out;
}

TypeCountResult TallyVouchers::count_vouchers_by_type_totals(const std::string& company,
                                                              const std::string& from_date,
                                                              const std::string& to_date) {
  TypeCountResult out;
  const auto months = iter_calendar_months(from_date, to_date);
  if (!months) {
    logger().warning("VOUCHER_COUNT_BY_TYPE source=tally_totals company=%s bounds %r..%r are not dates", company,
                     from_date, to_date);
    out.read_complete = false;
    return out;
  }
  std::size_t chars = 0;
  int fallbacks = 0;
  const auto add = [&](const std::map<std::string, std::int64_t>& counts) {
    for (const auto& [type, n] : counts) {
      out.counts[type] += n;
      out.total += n;
    }
  };
  for (const auto& m : *months) {
    std::optional<std::string> answer;
    try {
      answer = client_.request(voucher_type_totals_request(company, m.from, m.to),
                                background_args(120, "VOUCHER_TYPE_TOTALS"));
    } catch (const TallyEncodingError&) {
      throw;
    } catch (const std::exception&) {
      answer.reset();
    }
    if (answer) chars += answer->size();
    if (const auto trusted = parse_voucher_type_totals(answer.value_or(""))) {
      add(*trusted);
      continue;
    }
    if (blank(answer)) {
      out.read_complete = false;
      continue;
    }
    ++fallbacks;
    logger().warning("VOUCHER_TYPE_TOTALS_UNTRUSTED company=%s %s..%s chars=%s -> counting this month the old way",
                     company, m.from, m.to, answer->size());
    const TypeCountResult month = count_vouchers_by_type_parsed(company, m.from, m.to);
    add(month.counts);
    if (!month.read_complete) out.read_complete = false;
  }
  logger().info(
      "VOUCHER_COUNT_BY_TYPE source=tally_totals company=%s months=%s fallbacks=%s chars=%s total=%s read_complete=%s "
      "types=%s",
      company, months->size(), fallbacks, chars, out.total, out.read_complete, counts_json(out.counts));
  return out;
}

std::optional<std::map<std::string, std::int64_t>> TallyVouchers::parse_voucher_type_totals(std::string_view answer) {
  if (answer.empty()) return std::nullopt;
  const std::string raw(answer);
  const std::string upper = read_xml::ascii_upper(raw);
  if (upper.find("<ENVELOPE") == std::string::npos) return std::nullopt;
  // An answer cut short on the way (its closing tag missing) may have lost its last rows, and
  // a month that looks complete with fewer rows would undercount the books.
  const std::size_t closing = upper.rfind("</ENVELOPE");
  if (closing == std::string::npos || upper.find('>', closing) == std::string::npos) return std::nullopt;
  if (find_open(upper, "LINEERROR", 0) != std::string::npos) return std::nullopt;
  if (find_open(upper, "DATA", 0) == std::string::npos || find_open(upper, "COLLECTION", 0) == std::string::npos) {
    return std::nullopt;
  }
  std::map<std::string, std::int64_t> out;
  for (std::size_t at = find_open(upper, "OBJECT", 0); at != std::string::npos; at = find_open(upper, "OBJECT", at + 1)) {
    const std::size_t gt = upper.find('>', at);
    if (gt == std::string::npos) return std::nullopt;
    const std::size_t close = upper.find("</OBJECT", gt + 1);
    if (close == std::string::npos) return std::nullopt;
    const auto type_text = inner_text(raw, upper, "DTYPE", gt + 1, close);
    const auto count_text = inner_text(raw, upper, "DCNT", gt + 1, close);
    if (!type_text || !count_text) return std::nullopt;
    const std::string count = trim_text(*count_text);
    if (count.empty() || count.size() > 18 || count.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    std::string name = trim_text(decode_html_references(*type_text));
    if (name.empty()) name = "Unknown";
    const std::int64_t n = std::stoll(count);
    if (n < 1 || n > MAX_VOUCHER_COUNT || out.count(name)) return std::nullopt;
    out[name] = n;
    at = close;
  }
  return out;
}

std::optional<std::vector<VoucherWindow>> TallyVouchers::iter_calendar_months(std::string_view from,
                                                                               std::string_view to) {
  using namespace std::chrono;
  const auto read = [](std::string_view text) -> std::optional<year_month_day> {
    const std::string plain = strip_dashes(trim_text(text));
    return parse_yyyymmdd(std::string_view(plain).substr(0, 8));
  };
  const auto start = read(from);
  const auto end = read(to);
  if (!start || !end) return std::nullopt;
  const auto compact = [](const year_month_day& d) { return strip_dashes(iso_date(d)); };
  std::vector<VoucherWindow> out;
  sys_days cur(*start);
  const sys_days last(*end);
  while (cur <= last) {
    const year_month_day c(cur);
    const sys_days next_first(year_month_day{c.year() / c.month() / 1} + months{1});
    const sys_days stop = std::min(next_first - days{1}, last);
    out.push_back(VoucherWindow{compact(c), compact(year_month_day(stop))});
    cur = stop + days{1};
  }
  return out;
}

std::string TallyVouchers::voucher_type_totals_request(std::string_view company, std::string_view from_yyyymmdd,
                                                       std::string_view to_yyyymmdd) {
  static constexpr std::string_view kTemplate =
      "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
      "<ID>WexelVchTypeTotals</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY>"
      "<SVFROMDATE TYPE=\"Date\">{from_date}</SVFROMDATE><SVTODATE TYPE=\"Date\">{to_date}</SVTODATE>"
      "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT></STATICVARIABLES><TDL><TDLMESSAGE>"
      "<SYSTEM TYPE=\"Formulae\" NAME=\"WexelVchPosted\">NOT $IsCancelled AND NOT $IsOptional AND NOT $IsDeleted</SYSTEM>"
      "<COLLECTION NAME=\"WexelVchTypeSrc\"><TYPE>Voucher</TYPE><FILTER>WexelVchPosted</FILTER>"
      "<FETCH>VOUCHERTYPENAME, ISCANCELLED, ISOPTIONAL, ISDELETED</FETCH></COLLECTION>"
      "<COLLECTION NAME=\"WexelVchTypeTotals\"><SOURCECOLLECTION>WexelVchTypeSrc</SOURCECOLLECTION>"
      "<BY>DType : $VoucherTypeName</BY><AGGRCOMPUTE>DCnt : Sum : 1</AGGRCOMPUTE><FETCH>DType</FETCH><FETCH>DCnt</FETCH>"
      "</COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
  const std::string esc_company = xml_escape(company);
  const std::string from = xml_escape(from_yyyymmdd);
  const std::string to = xml_escape(to_yyyymmdd);
  return fill_placeholders(kTemplate, {{"company", esc_company}, {"from_date", from}, {"to_date", to}});
}

}  // namespace tally_agent
