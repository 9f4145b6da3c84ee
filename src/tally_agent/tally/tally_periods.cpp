/*
 * Asks Tally for the session's reporting period and its current date, then works out which period
 * to report as the person's own. Answers arrive as XML: the parsers pick out the wanted company
 * and dates, and the results go on as YYYYMMDD for the guard and memory or as YYYY-MM-DD in
 * PeriodDates. The period memory makes the choice and is handed callbacks that send a reset and
 * read the period again. While the period guard holds a company, the dictionary overlay leaves the
 * memory alone. No state is kept here; guard and memory are reached through the client's runtime.
 */
#include "tally_agent/tally/tally_periods.hpp"

#include <exception>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/company/company_requests.hpp"
#include "tally_agent/tally/governance/period_guard.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_read_xml.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("TallyClient"); }

// Empty text is not a number here, so callers need no emptiness check of their own.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The NAME child element wins over the NAME attribute; nothing comes back when the node has
// neither.
std::optional<std::string> name_of(const pugi::xml_node& node) {
  if (auto n = read_xml::child_text(node, "NAME")) return n;
  return read_xml::attr_text(node, "NAME");
}

// Reads never raise except for an answer that cannot be decoded losslessly.
template <typename Fn>
auto answered_or_nothing(Fn&& fn) -> decltype(fn()) {
  // The encoding error is caught first and rethrown, so the general handler below cannot turn it
  // into a plain "no answer". The result type of fn must be constructible from nullopt.
  try {
    return fn();
  } catch (const TallyEncodingError&) {
    throw;
  } catch (const std::exception& error) {
    logger().warning("Tally period read failed: %s", error.what());
    return std::nullopt;
  }
}

}  // namespace

// The COMPUTE line hangs the session variable on each company row as DCurDate; read_current_date
// looks for it under the upper-case tag DCURDATE, so the two names must change together.
const std::string_view CURRENT_DATE_XML =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
    "<ID>WexelCurrentDate</ID></HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
    "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"WexelCurrentDate\"><TYPE>Company</TYPE><FETCH>NAME</FETCH>"
    "<COMPUTE>DCurDate : ##SVCurrentDate</COMPUTE></COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";

std::string strip_dashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

// Only length and digits are tested, not the calendar: "20251399" would come out as "2025-13-99".
std::string dashed_date(std::string_view yyyymmdd) {
  if (yyyymmdd.size() == 8 && all_digits(yyyymmdd)) {
    return std::string(yyyymmdd.substr(0, 4)) + "-" + std::string(yyyymmdd.substr(4, 2)) + "-" +
           std::string(yyyymmdd.substr(6, 2));
  }
  return std::string(yyyymmdd);
}

std::optional<PeriodDates> TallyPeriods::parse_current_period_xml(std::string_view answer,
                                                                   const std::optional<std::string>& target) {
  if (answer.empty()) return std::nullopt;
  try {
    pugi::xml_document doc;
    const pugi::xml_node root = TallyClient::safe_xml_root(answer, doc);
    const auto nodes = read_xml::elements(root, "COMPANY");
    if (nodes.empty()) {
      logger().warning("CURRENT_PERIOD_PARSE: no COMPANY nodes found");
      return std::nullopt;
    }
    // A missing target gives an empty key, which skips both searches below and ends in the
    // refusal, not in a guess at the first company.
    const std::string want = target ? canonicalize_company(*target) : std::string();
    pugi::xml_node match;
    if (!want.empty()) {
      // The exact-key pass runs over the whole list before any looser comparison, so an exact
      // match late in the answer beats a partial one near its start.
      for (const auto& node : nodes) {
        if (canonicalize_company(name_of(node).value_or("")) == want) {
          match = node;
          break;
        }
      }
      if (!match) {
        for (const auto& node : nodes) {
          const std::string key = canonicalize_company(name_of(node).value_or(""));
          // Either key may contain the other, and the first such node in answer order is taken.
          // The empty-key test is needed because find("") succeeds at position 0, which would let
          // a nameless company match any target.
          if (!key.empty() && (key.find(want) != std::string::npos || want.find(key) != std::string::npos)) {
            match = node;
            break;
          }
        }
      }
    }
    if (!match) {
      logger().warning("CURRENT_PERIOD_PARSE: no company match for %r; refusing fallback overlay (count=%d)", target,
                       nodes.size());
      return std::nullopt;
    }
    const auto match_name = name_of(match);
    const auto raw_from = read_xml::child_text(match, "DPFROM");
    const auto raw_to = read_xml::child_text(match, "DPTO");
    // Without a start date there is no period to report, whereas a missing end can be derived
    // below.
    if (!raw_from) {
      logger().warning("CURRENT_PERIOD_PARSE: DPFROM missing for '%s'", match_name);
      return std::nullopt;
    }
    PeriodDates out;
    out.from = normalize_tally_date_strict(*raw_from);
    out.to = normalize_tally_date_strict(raw_to);
    // When DPTO is absent or does not normalise, the end is taken from the financial year of the
    // start date.
    if (!out.to) out.to = compute_fy_end(out.from);
    logger().info("CURRENT_PERIOD_PARSED target=%r from=%r to=%r raw_from=%r raw_to=%r", target, out.from, out.to,
                  raw_from, raw_to);
    return out;
  } catch (const std::exception& error) {
    logger().warning("_parse_current_period_xml failed: %s", error.what());
    return std::nullopt;
  }
}

std::optional<TallyPeriod> TallyPeriods::read_current_period(const std::string& company) {
  // The explicit return type lets the nullopt returns and the TallyPeriod return share one lambda,
  // and it is also what answered_or_nothing takes as its own result type.
  return answered_or_nothing([&]() -> std::optional<TallyPeriod> {
    RequestArgs args;
    args.timeout = 20;
    args.retries = 0;
    args.retry_on_timeout = false;
    args.io_priority = priority_value(TallyIoPriority::COMPANY_GUARD);
    const auto answer = client_.request(XML_GET_CURRENT_PERIOD, args);
    if (!answer) return std::nullopt;
    const auto period = parse_current_period_xml(*answer, company);
    // The parser may hand back a half-filled period; a TallyPeriod needs both ends, so one missing
    // date makes the whole read count as unanswered.
    if (!period || !period->from || !period->to) return std::nullopt;
    return TallyPeriod{strip_dashes(*period->from), strip_dashes(*period->to)};
  });
}

std::optional<std::string> TallyPeriods::read_current_date() {
  return answered_or_nothing([&]() -> std::optional<std::string> {
    RequestArgs args;
    args.timeout = 20;
    args.retries = 0;
    args.retry_on_timeout = false;
    args.io_priority = priority_value(TallyIoPriority::USER_FETCH);
    const auto answer = client_.request(CURRENT_DATE_XML, args);
    if (!answer || answer->empty()) return std::nullopt;
    pugi::xml_document doc;
    if (!read_xml::parse_answer(*answer, doc)) return std::nullopt;
    const auto found = read_xml::elements(doc.document_element(), "DCURDATE");
    if (found.empty()) return std::nullopt;
    const std::string text = safe_text(found.front());
    if (text.empty()) return std::nullopt;
    // The digit test matters as well as the length: "1-Apr-2025" also strips to eight characters,
    // "1Apr2025", and must go on to the strict normaliser instead of being returned as it stands.
    if (std::string plain = strip_dashes(text); plain.size() == 8 && all_digits(plain)) return plain;
    const auto strict = normalize_tally_date_strict(text);
    if (!strict) return std::nullopt;
    return strip_dashes(*strict);
  });
}

std::optional<TallyPeriod> TallyPeriods::read_person_period(const std::string& company) {
  const auto current = read_current_period(company);
  if (!current) return std::nullopt;
  std::optional<std::string> today;
  // The current date is fetched only for a one-day period such as 20250401..20250401, which saves
  // a request in the other cases. If that read gives nothing, the memory is still asked, with
  // today left empty.
  if (current->from == current->to) today = read_current_date();
  // A failed session set inside the memory's choice leaves the person's period unknown.
  return answered_or_nothing([&]() {
    return client_.runtime().period_memory.person_period(
        company, current, today, [this](const std::string& c, const TallyPeriod& p) { restore_period(c, p); },
        [this](const std::string& c) { return read_current_period(c); });
  });
}

void TallyPeriods::restore_period(const std::string& company, const TallyPeriod& period) {
  RequestArgs args;
  args.timeout = 30;
  args.retries = 0;
  args.retry_on_timeout = false;
  args.io_priority = priority_value(TallyIoPriority::USER_FETCH);
  args.op_name = "PERIOD_RESTORE";
  // The reset is a single attempt, and a missing answer goes unnoticed here; the re-read callback
  // given to the period memory is the way to see what Tally shows afterwards.
  client_.request(reset_xml(company, period), args);
}

PeriodDates TallyPeriods::person_period_dict(const std::string& company, const PeriodDates& period) {
  if (!period.from || !period.to) return period;
  try {
    // The held check comes before the date read and the memory, so neither the extra request nor a
    // period reset is sent from here while the guard holds the company.
    if (client_.runtime().period_guard.held_period(company)) return period;
    const TallyPeriod seen{strip_dashes(*period.from), strip_dashes(*period.to)};
    std::optional<std::string> today;
    if (seen.from == seen.to) today = read_current_date();
    const auto chosen = client_.runtime().period_memory.person_period(
        company, seen, today, [this](const std::string& c, const TallyPeriod& p) { restore_period(c, p); },
        [this](const std::string& c) { return read_current_period(c); });
    // The comparison uses the dashless form, but an unchanged choice returns the caller's own
    // object, so its text is not reformatted.
    if (!chosen || *chosen == seen) return period;
    return PeriodDates{dashed_date(chosen->from), dashed_date(chosen->to)};
  } catch (const std::exception& error) {
    logger().debug("PERIOD_MEMORY overlay skipped: %s", error.what());
    return period;
  }
}

std::optional<PeriodDates> TallyPeriods::held_or_live_period(const std::string& company,
                                                             const std::optional<PeriodDates>& period) {
  std::optional<TallyPeriod> held;
  // A failed guard lookup counts as "not held", so the live period is still reported.
  try {
    held = client_.runtime().period_guard.held_period(company);
  } catch (const std::exception&) {
    held.reset();
  }
  // An absent live period stays absent even when the guard holds one. With 20250401..20260331 held
  // and 2025-06-01..2025-06-30 live, the result is 2025-04-01..2026-03-31.
  if (!held || !period) return period;
  PeriodDates out{dashed_date(held->from), dashed_date(held->to)};
  logger().info("CAPS_PERIOD_HELD company=%r reporting the person's period %s..%s (Tally shows %s..%s after a Wexel read)",
                company, out.from, out.to, period->from, period->to);
  return out;
}

}  // namespace tally_agent
