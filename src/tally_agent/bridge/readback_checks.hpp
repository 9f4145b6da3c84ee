// What the voucher and the master read-back share: the company checks before and after the
// read (the active company by its key, the registered books by name and GUID), the rule that
// tells a healthy export answer from one that proves nothing, and the identifier rules that
// keep outside values from rewriting a TDL formula. Pure apart from the Tally reads of the
// client given; thread-safe as far as the client is (it is).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace tally_agent {

class TallyClient;

// The expected company GUID of a read-back: absent = the registered-books check is skipped;
// present (even holding nothing) = the read is trusted only from exactly one open company of
// that name carrying that GUID, before and after the read.
using ExpectedCompanyGuid = std::optional<std::optional<std::string>>;

// Why the company check refused the read: the status and reason code of the verdict, and
// the detail ("error", or "expected_company" and "active_company").
struct CompanyCheckRefusal {
  std::string status;  // UNAVAILABLE or WRONG_COMPANY
  std::string reason_code;
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
};

// The active company must be named and carry the company's key. Never throws.
std::optional<CompanyCheckRefusal> check_active_company(TallyClient& tally, const std::string& company);

// The registered-books check with the client's open-company read; the refusal's reason code is
// `prefix` followed by the guard's reason. Nothing when the GUID was not given. Never throws.
std::optional<CompanyCheckRefusal> check_registered_books(TallyClient& tally, const std::string& company,
                                                          const ExpectedCompanyGuid& guid, std::string_view prefix);

// A Tally export answer judged: healthy, or the reason it proves nothing. Parsed after the
// characters invalid in XML are removed, else raw; unparseable is INVALID_XML. A line error,
// a positive error count, a STATUS other than success, an ERROR element with text, Tally's
// RESPONSE form (the answer of a request Tally could not take, never of an export) and any
// answer not of the export's shape (an ENVELOPE whose BODY holds DATA or a COLLECTION: not
// an error page, nor a bare envelope) are unhealthy. Which company answered is the company
// checks' to prove, before and after the read: the export itself names none.
struct AnswerHealth {
  bool healthy = false;
  std::string error;
};
AnswerHealth judge_export_answer(std::string_view answer);
// The same rule for an answer already parsed, from its root element.
AnswerHealth judge_export_root(const pugi::xml_node& root);

// Identifiers that may stand inside a TDL formula as they are: a GUID of letters, digits and
// hyphens, a master id of digits only. Anything else could end the formula's string or
// change its operators.
bool plain_guid(std::string_view guid);
bool plain_master_id(std::string_view master_id);
// A name may stand inside the formula's double quotes unless it holds a double quote (TDL
// ends the string there even when it is escaped for XML) or a character that XML cannot
// carry at all.
bool plain_quoted_name(std::string_view name);

// Sends one read-back export: the time-out given, no retries, no retry on time-out, the
// operation label. Tally's answer, or nothing; throws what the client's request throws.
std::optional<std::string> send_readback_request(TallyClient& tally, const std::string& envelope, int timeout_s,
                                                 std::string_view operation);

// A number of an intent or of Tally's answer: a JSON number, or a text read after removing
// thousands commas; nothing when it reads as no finite number.
std::optional<double> readback_number(const nlohmann::ordered_json& value);

// The text, or null when there is none.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& value);

}  // namespace tally_agent
