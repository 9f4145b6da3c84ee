/*
 * Guards both ends of a Tally read-back: whether the right company is open, and whether the export
 * that came back can be believed. The company checks hand back a refusal with status, reason code
 * and detail, or nothing when the read may go on. An answer is parsed and its root put through a
 * fixed sequence of tests, so the first one that fails supplies the reason. The other helpers vet
 * identifiers meant for a TDL formula, send the request and read numbers out of JSON. No state is
 * kept between calls.
 */
#include "tally_agent/bridge/readback_checks.hpp"

#include <cmath>
#include <exception>

#include <pugixml.hpp>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/xml_answer.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"

namespace tally_agent {

namespace {

using nlohmann::ordered_json;

pugi::xml_node first_named(const pugi::xml_node& root, const char* name) {
  // The name arrives as a C string, so the view is what makes this a comparison of content rather
  // than of pointers. It is case-sensitive.
  return walk_elements(root, [name](const pugi::xml_node& n) { return std::string_view(n.name()) == name; });
}

// ENVELOPE, its BODY, and in the BODY the DATA of the export or its COLLECTION.
bool export_shaped(const pugi::xml_node& root) {
  if (std::string_view(root.name()) != "ENVELOPE") return false;
  const pugi::xml_node body = root.child("BODY");
  // child() looks only at direct children, so a DATA or COLLECTION nested deeper in the BODY does
  // not count.
  return body && (body.child("DATA") || body.child("COLLECTION"));
}

}  // namespace

std::optional<CompanyCheckRefusal> check_active_company(TallyClient& tally, const std::string& company) {
  std::optional<std::string> active;
  try {
    active = TallyCompanies(tally).get_active_company();
  } catch (const std::exception& error) {
    // A failed read says nothing about which company is open, so it is UNAVAILABLE and not
    // WRONG_COMPANY.
    return CompanyCheckRefusal{"UNAVAILABLE", "ACTIVE_COMPANY_READ_FAILED", ordered_json{{"error", error.what()}}};
  }
  // No answer and a name of blanks only both become the empty text, so one test below covers them.
  const std::string current = active ? trim_text(*active) : std::string();
  if (current.empty()) return CompanyCheckRefusal{"UNAVAILABLE", "NO_ACTIVE_COMPANY"};
  // Both names go through the same canonical form, so a difference that form removes is no
  // mismatch. The detail still carries the names as they were given.
  if (canonicalize_company(current) != canonicalize_company(company)) {
    return CompanyCheckRefusal{"WRONG_COMPANY", "ACTIVE_COMPANY_MISMATCH",
                               ordered_json{{"expected_company", company}, {"active_company", current}}};
  }
  return std::nullopt;
}

std::optional<CompanyCheckRefusal> check_registered_books(TallyClient& tally, const std::string& company,
                                                          const ExpectedCompanyGuid& guid, std::string_view prefix) {
  // Only the outer optional switches the check off. An outer value that holds nothing goes on, and
  // the guard is then called with no expected GUID.
  if (!guid) return std::nullopt;
  std::optional<std::string_view> expected;
  // This is a view into the caller's string, valid here because `guid` outlives the guard call.
  if (*guid) expected = **guid;
  const auto problem = registered_books_problem([&tally] { return tally.read_loaded_companies(); }, company, expected);
  if (!problem) return std::nullopt;
  return CompanyCheckRefusal{"WRONG_COMPANY", std::string(prefix) + *problem,
                             ordered_json{{"expected_company", company}}};
}

AnswerHealth judge_export_answer(std::string_view answer) {
  pugi::xml_document doc;
  // Each loader returns a true value on failure, so the raw text is tried only after the cleaned
  // text failed, and INVALID_XML needs both to fail.
  if (load_clean_answer(doc, answer) && load_answer(doc, answer)) return {false, "INVALID_XML"};
  return judge_export_root(doc.document_element());
}

// The order of the tests decides the reason reported: Tally's own line errors come first because
// they say most, and the shape test comes last, for answers that reported no trouble.
AnswerHealth judge_export_root(const pugi::xml_node& root) {
  std::string line_errors;
  int shown = 0;
  walk_elements(root, [&](const pugi::xml_node& n) {
    if (std::string_view(n.name()) != "LINEERROR") return false;
    const std::string text = trim_text(element_text(n));
    if (text.empty()) return false;
    if (shown > 0) line_errors += "; ";
    line_errors += text;
    // Returning true ends the walk, so at most five texts are joined: seven line errors give the
    // first five, separated by "; ". Empty LINEERROR elements are passed over and not counted.
    return ++shown >= 5;
  });
  if (shown > 0) return {false, line_errors};
  pugi::xml_node count = first_named(root, "ERRORS");
  if (!count) count = first_named(root, "ERRORCOUNT");
  // A count that is missing or does not parse as a whole number is no evidence of failure, and the
  // later tests still decide.
  const auto errors = count ? parse_whole_number(trim_text(element_text(count))) : std::nullopt;
  if (errors && *errors > 0) return {false, "TALLY_ERRORS_" + std::to_string(*errors)};
  if (const pugi::xml_node status = first_named(root, "STATUS")) {
    const std::string text = trim_text(element_text(status));
    // An empty STATUS is ignored; the accepted spellings are exact. A text of "0" gives
    // TALLY_STATUS_0.
    if (!text.empty() && text != "1" && text != "SUCCESS" && text != "Success") return {false, "TALLY_STATUS_" + text};
  }
  // "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>" holds no error element and
  // no node of the kind asked for; taken as healthy it would prove an absence it never
  // looked for.
  if (std::string_view(root.name()) == "RESPONSE") return {false, "TALLY_RESPONSE_NOT_AN_EXPORT"};
  if (const pugi::xml_node error = first_named(root, "ERROR")) {
    const std::string text = trim_text(element_text(error));
    if (!text.empty()) return {false, "TALLY_ERROR_" + text};
  }
  // Only the export's own shape can stand for "looked and found nothing": an error page, a
  // proxy's answer or a bare envelope holds no node of the kind asked for either.
  if (!export_shaped(root)) return {false, "NOT_AN_EXPORT_ANSWER"};
  return {true, {}};
}

bool plain_guid(std::string_view guid) {
  // Without this test an empty text would pass the loop and count as a plain identifier.
  if (guid.empty()) return false;
  for (const char c : guid) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool plain_master_id(std::string_view master_id) {
  if (master_id.empty()) return false;
  for (const char c : master_id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool plain_quoted_name(std::string_view name) {
  return name.find('"') == std::string_view::npos && xml_can_carry(name);
}

std::optional<std::string> send_readback_request(TallyClient& tally, const std::string& envelope, int timeout_s,
                                                 std::string_view operation) {
  RequestArgs args;
  args.timeout = timeout_s;
  args.retries = 0;
  args.retry_on_timeout = false;
  args.op_name = std::string(operation);
  return tally.request(envelope, args);
}

std::optional<double> readback_number(const ordered_json& value) {
  if (value.is_number()) {
    const double v = value.get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  // NaN is the fallback so that an unreadable text stays distinct from a real 0: "0" gives 0,
  // while "abc" gives nothing.
  const double v = safe_float(std::string_view(value.get_ref<const std::string&>()), std::nan(""));
  return std::isnan(v) ? std::nullopt : std::optional<double>(v);
}

ordered_json text_or_null(const std::optional<std::string>& value) { return value ? ordered_json(*value) : ordered_json(); }

}  // namespace tally_agent
