/*
 * Looks up one master by exact name in Tally and turns what it finds into a verdict that a write
 * can rely on. readback validates the identity, checks the company, sends one filtered export,
 * parses the answer into candidates and checks the company's books again before trusting them. A
 * single candidate is compared field by field under its type's contract, and the tally of matches
 * becomes the status. Failures inside the read are raised as one internal error type and end as
 * UNAVAILABLE, which keeps them apart from ABSENT_PROVEN.
 */
#include "tally_agent/bridge/master_readback.hpp"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tally_agent/bridge/master_write_journal.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/xml_answer.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent {

namespace {

using nlohmann::ordered_json;
using Status = MasterReadbackStatus;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.MasterReadback"); }

// Indexed by the numeric value of MasterReadbackStatus, so the order must follow the enum. A
// status inserted in one place but not the other would shift the texts after it.
constexpr std::string_view kStatusTexts[] = {"MATCHED",       "ABSENT_PROVEN", "CONFLICT",  "PARTIAL_MATCH",
                                             "WRONG_COMPANY", "UNAVAILABLE",   "AMBIGUOUS", "INVALID_IDENTITY"};

// A read that is not authoritative: it never stands for absence and never leaves the engine.
class MasterReadbackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strings are returned bare because dump() would wrap them in quotes and spoil comparisons. Other
// values use their JSON form: 18 becomes 18 and true becomes true, while null becomes empty.
std::string json_text(const ordered_json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// A flag: true, false, or nothing when it reads as neither.
std::optional<bool> read_flag(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  const std::string text = ascii_lower(trim_text(json_text(value)));
  if (text == "1" || text == "yes" || text == "true") return true;
  if (text == "0" || text == "no" || text == "false") return false;
  return std::nullopt;
}

// Accepts a whole number as a JSON number or as text, so a desired 2 can be compared with the text
// 2 that Tally's answer yields. Nothing is returned for other JSON types.
std::optional<std::int64_t> read_whole(const ordered_json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return whole_part(value.get<double>());
  if (value.is_string()) return parse_whole_number(trim_text(value.get<std::string>()));
  return std::nullopt;
}

// Only null and blank strings count as no value. A desired false or 0 is a real request and is
// compared.
bool has_value(const ordered_json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !trim_view(value.get_ref<const std::string&>()).empty();
  return true;
}

std::string child_text(const pugi::xml_node& node, const char* tag) { return trim_text(element_text(node.child(tag))); }

// Writes each key even when its text is empty. compare_master_fields relies on this: a missing key
// means the field is not read at all, while an empty one means Tally gave no text for it. The keys
// must stay in step with MASTER_VALUES_READ.
ordered_json parse_master_node(const pugi::xml_node& node) {
  std::string name = child_text(node, "NAME");
  // The name may stand in a child element or in an attribute of the node; the child wins. A node
  // with neither is later dropped as a candidate.
  if (name.empty()) name = trim_text(node.attribute("NAME").value());
  return ordered_json{{"name", name},
                      {"parent", child_text(node, "PARENT")},
                      {"guid", child_text(node, "GUID")},
                      {"master_id", child_text(node, "MASTERID")},
                      {"alter_id", child_text(node, "ALTERID")},
                      {"gstin", child_text(node, "GSTIN")},
                      {"pan", child_text(node, "INCOMETAXNUMBER")},
                      {"state", child_text(node, "LEDSTATENAME")},
                      {"is_billwise_on", child_text(node, "ISBILLWISEON")},
                      {"opening_balance", child_text(node, "OPENINGBALANCE")},
                      {"base_unit", child_text(node, "BASEUNITS")},
                      {"symbol", child_text(node, "ORIGINALNAME")},
                      {"decimal_places", child_text(node, "DECIMALPLACES")},
                      {"formal_name", child_text(node, "NAME")}};
}

// A missing key, a null and an empty string all become nothing, so the result does not carry an
// empty identifier.
std::optional<std::string> text_or_nothing(const ordered_json& values, const char* key) {
  const std::string text = json_text(values.value(key, ordered_json()));
  if (text.empty()) return std::nullopt;
  return text;
}

// The ID must equal the COLLECTION name and the FILTER must equal the formula name, or the request
// no longer refers to its own definitions. A further value needs both an entry in FETCH and a line
// in parse_master_node. The name sits inside a quoted formula string, hence the plain-name check
// in readback.
constexpr std::string_view kRequestTemplate =
    "<ENVELOPE>"
    "<HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
    "<ID>Wexel Master Readback</ID></HEADER>"
    "<BODY><DESC>"
    "<STATICVARIABLES><SVCURRENTCOMPANY>{company}</SVCURRENTCOMPANY></STATICVARIABLES>"
    "<TDL><TDLMESSAGE>"
    "<SYSTEM TYPE=\"Formulae\" NAME=\"WexelMasterFilter\">$Name = \"{name}\"</SYSTEM>"
    "<COLLECTION NAME=\"Wexel Master Readback\">"
    "<TYPE>{type}</TYPE><FILTER>WexelMasterFilter</FILTER>"
    "<FETCH>NAME, PARENT, GUID, MASTERID, ALTERID, GSTIN, INCOMETAXNUMBER, LEDSTATENAME, ISBILLWISEON, "
    "OPENINGBALANCE, BASEUNITS, DECIMALPLACES, ORIGINALNAME, ISSIMPLEUNIT</FETCH>"
    "</COLLECTION>"
    "</TDLMESSAGE></TDL>"
    "</DESC></BODY>"
    "</ENVELOPE>";

}  // namespace

std::string_view master_readback_status_text(MasterReadbackStatus status) {
  return kStatusTexts[static_cast<int>(status)];
}

ordered_json MasterReadbackResult::to_json() const {
  return ordered_json{{"status", master_readback_status_text(status)},
                      {"master_type", master_type},
                      {"master_name", master_name},
                      {"master_id", text_or_null(master_id)},
                      {"guid", text_or_null(guid)},
                      {"alter_id", text_or_null(alter_id)},
                      {"reason_code", text_or_null(reason_code)},
                      {"candidate_count", candidate_count},
                      {"expected", expected},
                      {"actual", actual},
                      {"comparison", comparison}};
}

// The match is case-sensitive: Ledger is found, ledger gives null, and readback then answers
// INVALID_IDENTITY. The pointer refers to a constant table, so it stays valid.
const MasterTypeContract* master_type_contract(std::string_view master_type) {
  for (const auto& contract : MASTER_COMPARISON_FIELDS) {
    if (contract.master_type == master_type) return &contract;
  }
  return nullptr;
}

// TEXT compares canonical forms, BOOLEAN compares parsed flags so that true equals Yes, and
// INTEGER falls back to text when either side is not a whole number. MONEY and DECIMAL leave the
// switch for the numeric comparison below.
bool values_match(const ordered_json& expected, const ordered_json& actual, MasterFieldKind kind) {
  namespace mj = master_write_journal;
  switch (kind) {
    case MasterFieldKind::TEXT:
      return mj::canonical_text(std::string_view(json_text(expected))) ==
             mj::canonical_text(std::string_view(json_text(actual)));
    case MasterFieldKind::BOOLEAN:
      return read_flag(expected) == read_flag(actual);
    case MasterFieldKind::INTEGER: {
      const auto a = read_whole(expected);
      const auto b = read_whole(actual);
      if (a && b) return *a == *b;
      return mj::canonical_text(std::string_view(json_text(expected))) ==
             mj::canonical_text(std::string_view(json_text(actual)));
    }
    case MasterFieldKind::MONEY:
    case MasterFieldKind::DECIMAL:
      break;
  }
  const auto a = readback_number(expected);
  const auto b = readback_number(actual);
  if (!a && !b) return true;
  if (!a || !b) return false;
  // Allows a difference of one hundredth. The extra 1e-9 absorbs binary rounding: 100.01 minus
  // 100.00 comes out slightly above 0.01 yet must match, while 100.02 against 100.00 does not.
  return std::fabs(*a - *b) <= 0.01 + 1e-9;
}

// Walks the contract rather than `expected`, so desired keys outside the contract are ignored and
// the output follows contract order. An `expected` that is no object compares nothing.
ordered_json compare_master_fields(const ordered_json& expected, const ordered_json& actual,
                                   std::span<const MasterField> field_contract) {
  ordered_json comparison = ordered_json::object();
  if (!expected.is_object()) return comparison;
  for (const MasterField& field : field_contract) {
    const std::string key(field.name);
    const auto want = expected.find(key);
    if (want == expected.end() || !has_value(*want)) continue;
    // A desired field the read does not fetch was never seen in Tally, so it never matches:
    // leaving it out would report as already in place a value nobody looked at.
    const bool read = actual.is_object() && actual.contains(key);
    const ordered_json have = read ? actual.at(key) : ordered_json();
    comparison[key] = ordered_json{
        {"expected", *want}, {"actual", have}, {"matched", read && values_match(*want, have, field.kind)}};
  }
  return comparison;
}

// Counts matches against the fields compared: three of three is MATCHED, two of three
// PARTIAL_MATCH, none of three CONFLICT. The empty case is answered first, since zero of zero
// would otherwise read as MATCHED.
std::string classify_comparison(const ordered_json& comparison) {
  if (!comparison.is_object() || comparison.empty()) return "INSUFFICIENT_EVIDENCE";
  std::size_t matched = 0;
  for (const auto& [key, entry] : comparison.items()) {
    (void)key;
    if (entry.is_object() && entry.value("matched", false) == true) ++matched;
  }
  if (matched == comparison.size()) return "MATCHED";
  return matched > 0 ? "PARTIAL_MATCH" : "CONFLICT";
}

// Each value is escaped before it is filled in, so an ampersand in a company or master name does
// not break the XML.
std::string build_master_readback_request(std::string_view company, std::string_view master_type,
                                          std::string_view master_name) {
  const std::string c = xml_escape(company);
  const std::string t = xml_escape(master_type);
  const std::string n = xml_escape(master_name);
  return fill_placeholders(kRequestTemplate, {{"company", c}, {"type", t}, {"name", n}});
}

MasterReadbackResult MasterReadbackEngine::readback(const std::string& company_given, const std::string& type_given,
                                                    const std::string& name_given, const ordered_json& expected,
                                                    const ExpectedCompanyGuid& expected_company_guid) {
  MasterReadbackResult r;
  const std::string company = trim_text(company_given);
  r.master_type = trim_text(type_given);
  r.master_name = trim_text(name_given);
  r.expected = expected.is_object() ? expected : ordered_json::object();
  // Completes the shared result and returns a copy. Fields such as the comparison and the
  // identifiers must be set on `r` before this is called, or the returned copy lacks them.
  auto end = [&](Status status, std::string reason, ordered_json actual = ordered_json::object()) {
    r.status = status;
    r.reason_code = std::move(reason);
    r.actual = std::move(actual);
    return r;
  };
  if (company.empty()) return end(Status::INVALID_IDENTITY, "MISSING_COMPANY");
  const MasterTypeContract* contract = master_type_contract(r.master_type);
  if (r.master_name.empty() || contract == nullptr) {
    return end(Status::INVALID_IDENTITY, "MISSING_OR_UNSUPPORTED_MASTER_IDENTITY");
  }
  if (!plain_quoted_name(r.master_name)) {
    // A quote ends the formula's string even when escaped for XML; what follows would be
    // TDL of the sender's choosing, able to turn the lookup into a false absence. A character
    // XML cannot carry would make the whole request ill-formed.
    logger().warning("MASTER_READBACK_INVALID_NAME | company=%s type=%s — name holds a double quote or a character "
                     "XML cannot carry; nothing sent",
                     company, r.master_type);
    return end(Status::INVALID_IDENTITY, "INVALID_MASTER_NAME");
  }

  // Only an explicit WRONG_COMPANY keeps that status. Any other refusal becomes UNAVAILABLE, so a
  // check that could not be completed is not reported as a different company.
  auto company_refused = [&](const CompanyCheckRefusal& refused) {
    return end(refused.status == "WRONG_COMPANY" ? Status::WRONG_COMPANY : Status::UNAVAILABLE, refused.reason_code,
               refused.detail);
  };
  // Both checks come before the export, because an answer from other books would say nothing about
  // this master.
  if (auto refused = check_active_company(tally_, company)) return company_refused(*refused);
  if (auto refused = check_registered_books(tally_, company, expected_company_guid, "REGISTERED_BOOKS_")) {
    return company_refused(*refused);
  }

  std::vector<ordered_json> candidates;
  try {
    std::optional<std::string> answer;
    try {
      // Errors from sending are rethrown as MasterReadbackError, the one type the outer handler
      // turns into a verdict.
      answer = send_readback_request(tally_, build_master_readback_request(company, r.master_type, r.master_name),
                                     MASTER_READBACK_TIMEOUT_S, MASTER_READBACK_OPERATION);
    } catch (const std::exception& error) {
      throw MasterReadbackError(error.what());
    }
    if (!answer) throw MasterReadbackError("READ_RETURNED_NONE");
    if (trim_view(*answer).empty()) throw MasterReadbackError("EMPTY_RESPONSE");
    // Upper-casing and removing white space first lets the search find the error tag however it is
    // cased or spaced. An error answer holds no masters, so without this test it could pass for
    // absence.
    if (remove_white_space(ascii_upper(*answer)).find("<LINEERROR>") != std::string::npos) {
      throw MasterReadbackError("TALLY_ERROR_RESPONSE");
    }
    pugi::xml_document doc;
    // A fault in the first load leads to a second load of the same answer; the read fails only if
    // that one reports a fault too.
    if (load_clean_answer(doc, *answer)) {
      if (const auto fault = load_answer(doc, *answer)) throw MasterReadbackError(*fault);
    }
    const pugi::xml_node root = doc.document_element();
    // An error count, a failed STATUS or Tally's RESPONSE form is no list of masters either.
    if (!judge_export_root(root).healthy) throw MasterReadbackError("TALLY_ERROR_RESPONSE");
    const std::string tag(contract->tag);
    walk_answer_elements(root, [&](const pugi::xml_node& node) {
      // Compares the contract's upper-case tag exactly, so for a StockItem only elements named
      // STOCKITEM are taken, and those without a name are skipped.
      if (tag == node.name()) {
        ordered_json values = parse_master_node(node);
        if (!values["name"].get<std::string>().empty()) candidates.push_back(std::move(values));
      }
      return false;
    });
  } catch (const MasterReadbackError& error) {
    return end(Status::UNAVAILABLE, "MASTER_READBACK_FAILED", ordered_json{{"error", error.what()}});
  }

  // Repeats the books check because the company may have changed while the export ran. A refusal
  // here discards the candidates, even an empty list that would have proven absence, and the
  // different prefix shows which of the two checks refused.
  if (auto refused = check_registered_books(tally_, company, expected_company_guid, "REGISTERED_BOOKS_AFTER_READ_")) {
    return company_refused(*refused);
  }
  r.candidate_count = static_cast<std::int64_t>(candidates.size());
  if (candidates.empty()) return end(Status::ABSENT_PROVEN, "MASTER_NOT_FOUND");
  // With several masters of the same name there is no telling which one a write would concern, so
  // none is compared and no identifiers are returned; candidate_count still reports how many were
  // found.
  if (candidates.size() > 1) return end(Status::AMBIGUOUS, "MULTIPLE_EXACT_MASTER_MATCHES");

  const ordered_json& found = candidates.front();
  r.comparison = compare_master_fields(r.expected, found, contract->fields);
  const std::string verdict = classify_comparison(r.comparison);
  // INSUFFICIENT_EVIDENCE takes the status MATCHED: the master exists and no desired field
  // contradicts it. The reason code keeps the cases apart, so an empty `expected` gives MATCHED
  // with MASTER_INSUFFICIENT_EVIDENCE.
  const Status status = verdict == "MATCHED" || verdict == "INSUFFICIENT_EVIDENCE" ? Status::MATCHED
                        : verdict == "PARTIAL_MATCH"                              ? Status::PARTIAL_MATCH
                                                                                  : Status::CONFLICT;
  // Taken from the found master whatever the verdict, so a CONFLICT or PARTIAL_MATCH also tells
  // the caller which master it met.
  r.master_id = text_or_nothing(found, "master_id");
  r.guid = text_or_nothing(found, "guid");
  r.alter_id = text_or_nothing(found, "alter_id");
  return end(status, "MASTER_" + verdict, found);
}

}  // namespace tally_agent
